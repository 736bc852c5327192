/*
 * Checks that Win32 error codes, passed in directly or read from the thread's last error, become
 * the expected HRESULTs, and that a thrown HRESULT can be read back from the exception.
 */
#include "registrar/hresult.h"

#include <gtest/gtest.h>

namespace {

TEST(HresultFromWin32, MapsPositiveCodesIntoTheWin32Facility) {
    struct Case {
        LONG code;
        HRESULT expected;
    };
    for (const Case& c : {
             // Positive codes keep their low 16 bits under 0x80070000, so 0x12345 becomes
             // 0x80072345; zero and negative values come back unchanged.
             Case{0, S_OK},
             Case{5, static_cast<HRESULT>(0x80070005)},
             Case{14, E_OUTOFMEMORY},
             Case{87, E_INVALIDARG},
             Case{534, static_cast<HRESULT>(0x80070216)},
             Case{0x12345, static_cast<HRESULT>(0x80072345)},
             Case{static_cast<LONG>(0x80020009), DISP_E_EXCEPTION},
             Case{-1, -1},
         }) {
        EXPECT_EQ(Core::HresultFromWin32(c.code), c.expected) << c.code;
    }
}

TEST(HresultFromLastError, UsesTheThreadsLastError) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Core::HresultFromLastError(), static_cast<HRESULT>(0x80070005));
    SetLastError(0);
    EXPECT_EQ(Core::HresultFromLastError(), S_OK);
}

TEST(ThrowHresult, ThrowsTheResult) {
    try {
        Core::ThrowHresult(E_INVALIDARG);
        FAIL() << "ThrowHresult returned";
    } catch (const Core::CHresultException& exception) {
        EXPECT_EQ(exception.Result(), E_INVALIDARG);
    }
}

}  // namespace
