/*
 * Checks copying at two levels: functions that report a status, and functions that turn a failing
 * status into a CHresultException. The status functions are also checked for what they leave in
 * the destination, which a failure clears as far as its stated size allows. Truncation keeps what
 * fits and does not count as a failure when its status is checked.
 */
#include "registrar/check_copy.h"

#include <gtest/gtest.h>

#include <string>

#include "registrar/hresult.h"

namespace {

using Core::CopyBytes;

TEST(CopyBytes, CopiesOrClearsTheDestination) {
    const char source[] = "abcd";
    struct Case {
        const char* name;
        // The size the call is told, while the real array is always 4 bytes. With 3 stated, the
        // fourth byte must stay x, so clearing stops at the stated size.
        std::size_t destinationBytes;
        const void* source;
        std::size_t sourceBytes;
        int result;
        std::string destination;  // the 4 destination bytes afterwards
    };
    // A null source is accepted when there is nothing to copy, and the destination then stays as
    // it was. With 2 bytes to copy, the same null clears all 4.
    for (const Case& c : {
             Case{"copies", 4, source, 4, Core::kCopySucceeded, "abcd"},
             Case{"copiesIntoALargerDestination", 4, source, 2, Core::kCopySucceeded, "abxx"},
             Case{"nothingToCopy", 4, nullptr, 0, Core::kCopySucceeded, "xxxx"},
             Case{"nullSourceClears", 4, nullptr, 2, Core::kCopyInvalidArgument,
                  std::string(4, '\0')},
             Case{"tooSmallClears", 3, source, 4, Core::kCopyOutOfRange,
                  std::string(3, '\0') + "x"},
         }) {
        char destination[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(CopyBytes(destination, c.destinationBytes, c.source, c.sourceBytes), c.result)
            << c.name;
        EXPECT_EQ(std::string(destination, 4), c.destination) << c.name;
    }
    EXPECT_EQ(CopyBytes(nullptr, 4, source, 4), Core::kCopyInvalidArgument);
}

TEST(CopyStringTruncated, KeepsWhatFitsAndSaysSo) {
    // Room for three units and the NUL: "abc" fits exactly and "abcd" loses its last unit. A
    // capacity of 0 has no room even for the NUL and is refused.
    WCHAR destination[4];
    EXPECT_EQ(Core::CopyStringTruncated(destination, 4, u"abc"), Core::kCopySucceeded);
    EXPECT_EQ(std::u16string(destination), u"abc");
    EXPECT_EQ(Core::CopyStringTruncated(destination, 4, u"abcd"), Core::kCopyTruncated);
    EXPECT_EQ(std::u16string(destination), u"abc");
    EXPECT_EQ(Core::CopyStringTruncated(destination, 4, nullptr), Core::kCopyInvalidArgument);
    EXPECT_EQ(std::u16string(destination), u"");
    EXPECT_EQ(Core::CopyStringTruncated(destination, 0, u"a"), Core::kCopyInvalidArgument);
}

TEST(CheckCopyStatus, TurnsFailuresIntoExceptions) {
    struct Case {
        int status;
        HRESULT thrown;  // S_OK: no exception
    };
    for (const Case& c : {Case{Core::kCopySucceeded, S_OK}, Case{Core::kCopyTruncated, S_OK},
                          Case{Core::kCopyOutOfMemory, E_OUTOFMEMORY},
                          Case{Core::kCopyInvalidArgument, E_INVALIDARG},
                          Case{Core::kCopyOutOfRange, E_INVALIDARG}, Case{7, E_FAIL}}) {
        // Stays S_OK when nothing is thrown, so one comparison covers both outcomes.
        HRESULT thrown = S_OK;
        try {
            Core::CheckCopyStatus(c.status);
        } catch (const Core::CHresultException& exception) {
            thrown = exception.Result();
        }
        EXPECT_EQ(thrown, c.thrown) << c.status;
    }
}

TEST(CheckCopyResult, ThrowsForATooSmallDestination) {
    char destination[2];
    EXPECT_THROW(Core::CheckCopyResult(destination, 2, "abc", 3), Core::CHresultException);
    EXPECT_NO_THROW(Core::CheckCopyResult(destination, 2, "ab", 2));
}

}  // namespace
