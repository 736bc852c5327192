// The texts tools print for HRESULTs: the system message table's, found for Win32 failures by
// their error code.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/hresult_text.h"

namespace {

// The whole string is compared: the code as 0x and eight upper-case hex digits, then the message
// in parentheses. The message carries no trailing line break, and %1 in the text of 0x800700C1
// stays as it is, since there is nothing to insert. The wording is the English one.
TEST(HresultTextTest, DescribesCodesAsTheSystemMessageTableWordsThem) {
    // For 0x8007007E the failure bit is set, the facility is 7 and the low word 0x7E is error 126,
    // whose text is expected. 0x0007007E lacks the bit and 0x8004007E has facility 4, so both give
    // the bare number. 0x8007FFFF passes both conditions, but no message is expected for 0xFFFF.
    const std::pair<HRESULT, std::string> cases[] = {
        {S_OK, "0x00000000 (The operation completed successfully.)"},
        {DISP_E_EXCEPTION, "0x80020009 (Exception occurred.)"},
        {DISP_E_TYPEMISMATCH, "0x80020005 (Type mismatch.)"},
        {E_FAIL, "0x80004005 (Unspecified error)"},
        {E_POINTER, "0x80004003 (Invalid pointer)"},
        {E_OUTOFMEMORY,
         "0x8007000E (Not enough memory resources are available to complete this operation.)"},
        {E_INVALIDARG, "0x80070057 (The parameter is incorrect.)"},
        {static_cast<HRESULT>(0x80070002),
         "0x80070002 (The system cannot find the file specified.)"},
        {static_cast<HRESULT>(0x80070005), "0x80070005 (Access is denied.)"},
        {static_cast<HRESULT>(0x8007007E), "0x8007007E (The specified module could not be found.)"},
        {static_cast<HRESULT>(0x8007007F),
         "0x8007007F (The specified procedure could not be found.)"},
        {static_cast<HRESULT>(0x800700C1), "0x800700C1 (%1 is not a valid Win32 application.)"},
        {static_cast<HRESULT>(0x80070216), "0x80070216 (Arithmetic result exceeded 32 bits.)"},
        {static_cast<HRESULT>(0x800703FA),
         "0x800703FA (Illegal operation attempted on a registry key that has been marked for "
         "deletion.)"},
        {static_cast<HRESULT>(0x80070716),
         "0x80070716 (The specified resource name cannot be found in the image file.)"},
        // Only the Win32 facility, with the failure bit, looks up Win32 errors.
        {static_cast<HRESULT>(0x0007007E), "0x0007007E"},
        {static_cast<HRESULT>(0x8004007E), "0x8004007E"},
        {static_cast<HRESULT>(0x8007FFFF), "0x8007FFFF"},
    };
    for (const auto& [result, text] : cases) {
        EXPECT_EQ(tools::DescribeHresult(result), text);
    }
}

}  // namespace
