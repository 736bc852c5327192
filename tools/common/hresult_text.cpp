/*
 * Turns an HRESULT into a hexadecimal number followed, where a table lists it, by its English
 * message in parentheses. DescribeHresult formats the number and asks SystemMessageText for the
 * words. That function looks for the whole code in one table and then, for codes of the form
 * 0x8007xxxx, for the low sixteen bits in a second table of Win32 errors. Both tables are
 * constants built into the program, so the text does not depend on the host's own messages or
 * language.
 */
#include "tools/common/hresult_text.h"

#include <cstdio>

namespace tools {

namespace {

// One message for a complete HRESULT, compared on all 32 bits. This table is searched first, so an
// entry here would win over a Win32 entry for the same failure.
struct Meaning {
    // HRESULT is a signed 32-bit type, while a literal such as 0x80004001 is unsigned and too
    // large for it. The table therefore casts each code; without the cast, brace initialization
    // would reject the value as narrowing.
    HRESULT result;
    // Points at a string literal, so the pointer that SystemMessageText hands out stays valid for
    // the whole run and must not be freed.
    const char* text;
};

// HRESULTs of their own facilities (not Win32 errors), as the system message table words them.
constexpr Meaning kMeanings[] = {
    {static_cast<HRESULT>(0x00000000), "The operation completed successfully."},  // S_OK
    {static_cast<HRESULT>(0x80004001), "Not implemented"},                        // E_NOTIMPL
    {static_cast<HRESULT>(0x80004002), "No such interface supported"},            // E_NOINTERFACE
    {static_cast<HRESULT>(0x80004003), "Invalid pointer"},                        // E_POINTER
    {static_cast<HRESULT>(0x80004004), "Operation aborted"},                      // E_ABORT
    {static_cast<HRESULT>(0x80004005), "Unspecified error"},                      // E_FAIL
    {static_cast<HRESULT>(0x8000FFFF), "Catastrophic failure"},                   // E_UNEXPECTED
    {static_cast<HRESULT>(0x80020001), "Unknown interface."},             // DISP_E_UNKNOWNINTERFACE
    {static_cast<HRESULT>(0x80020003), "Member not found."},              // DISP_E_MEMBERNOTFOUND
    {static_cast<HRESULT>(0x80020004), "Parameter not found."},           // DISP_E_PARAMNOTFOUND
    {static_cast<HRESULT>(0x80020005), "Type mismatch."},                 // DISP_E_TYPEMISMATCH
    {static_cast<HRESULT>(0x80020006), "Unknown name."},                  // DISP_E_UNKNOWNNAME
    {static_cast<HRESULT>(0x80020007), "No named arguments."},            // DISP_E_NONAMEDARGS
    {static_cast<HRESULT>(0x80020008), "Bad variable type."},             // DISP_E_BADVARTYPE
    {static_cast<HRESULT>(0x80020009), "Exception occurred."},            // DISP_E_EXCEPTION
    {static_cast<HRESULT>(0x8002000A), "Out of present range."},          // DISP_E_OVERFLOW
    {static_cast<HRESULT>(0x8002000B), "Invalid index."},                 // DISP_E_BADINDEX
    {static_cast<HRESULT>(0x8002000C), "Unknown language."},              // DISP_E_UNKNOWNLCID
    {static_cast<HRESULT>(0x8002000D), "Memory is locked."},              // DISP_E_ARRAYISLOCKED
    {static_cast<HRESULT>(0x8002000E), "Invalid number of parameters."},  // DISP_E_BADPARAMCOUNT
    {static_cast<HRESULT>(0x8002000F), "Parameter not optional."},        // DISP_E_PARAMNOTOPTIONAL
    {static_cast<HRESULT>(0x80020010), "Invalid callee."},                // DISP_E_BADCALLEE
    {static_cast<HRESULT>(0x80020011), "Does not support a collection."},  // DISP_E_NOTACOLLECTION
    {static_cast<HRESULT>(0x80020012), "Division by zero."},               // DISP_E_DIVBYZERO
    {static_cast<HRESULT>(0x80040111),
     "ClassFactory cannot supply requested class"},  // CLASS_E_CLASSNOTAVAILABLE
    {static_cast<HRESULT>(0x80040150), "Could not read key from registry"},  // REGDB_E_READREGDB
    {static_cast<HRESULT>(0x80040151), "Could not write key to registry"},   // REGDB_E_WRITEREGDB
    {static_cast<HRESULT>(0x80040152),
     "Could not find the key in the registry"},                        // REGDB_E_KEYMISSING
    {static_cast<HRESULT>(0x80040153), "Invalid value for registry"},  // REGDB_E_INVALIDVALUE
    {static_cast<HRESULT>(0x80040154), "Class not registered"},        // REGDB_E_CLASSNOTREG
    {static_cast<HRESULT>(0x800401F0), "CoInitialize has not been called."},  // CO_E_NOTINITIALIZED
};

// One message for a plain Win32 error, stored without the upper half that an HRESULT adds.
// 0x8007007E is thus found under 126, because 7E in hexadecimal is 126.
struct Win32Meaning {
    // Written in decimal and compared with a sixteen-bit value, so an entry above 65535 could
    // never match.
    DWORD code;
    // May hold insertions such as %1, as the entries 182, 193, 216 and 317 do. The text must
    // therefore be appended as it is and never be passed to printf as a format.
    const char* text;
};

// Win32 errors of files, modules, resources, memory, text and the registry, by code, as the
// system message table words them.
constexpr Win32Meaning kWin32Meanings[] = {
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {19, "The media is write protected."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {182, "The operating system cannot run %1."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {216,
     "This version of %1 is not compatible with the version of Windows you're running. Check "
     "your computer's system information and then contact the software publisher."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {317,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, "Attempt to access invalid address."},
    {534, "Arithmetic result exceeded 32 bits."},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {998, "Invalid access to memory location."},
    {1001, "Recursion too deep; the stack overflowed."},
    {1004, "Invalid flags."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1014,
     "One of the files in the registry database had to be recovered by use of a log or alternate "
     "copy. The recovery was successful."},
    {1015,
     "The registry is corrupted. The structure of one of the files containing registry data is "
     "corrupted, or the system's memory image of the file is corrupted, or the file could not be "
     "recovered because the alternate copy or log was absent or corrupted."},
    {1016,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     "read in, or write out, or flush, one of the files that contain the system's image of the "
     "registry."},
    {1017,
     "The system has attempted to load or restore a file into the registry, but the specified "
     "file is not in a registry file format."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1020, "Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {1021, "Cannot create a stable subkey under a volatile parent key."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, "A dynamic link library (DLL) initialization routine failed."},
    {1157, "One of the library files needed to run this application cannot be found."},
    {1168, "Element not found."},
    {1314, "A required privilege is not held by the client."},
    {1460, "This operation returned because the timeout period expired."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1812, "The specified image file did not contain a resource section."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1814, "The specified resource name cannot be found in the image file."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {1816, "Not enough quota is available to process this command."},
};

// The system message table's text for result; null when it is none of the above.
const char* SystemMessageText(HRESULT result) {
    // A plain search in table order, where the first match wins, so a second entry for the same
    // code would never be seen. Success, code 0, is found here and could not be found below, where
    // the upper half must be 0x8007.
    for (const Meaning& meaning : kMeanings) {
        if (meaning.result == result) {
            return meaning.text;
        }
    }
    // The same 32 bits as an unsigned number, so that the masks and comparisons below work without
    // a sign.
    const DWORD value = static_cast<DWORD>(result);
    // The upper half 0x8007 is the failure bit together with facility 7, Win32. 0x80070005 passes
    // and leaves 5, "Access is denied."; 0x80040005 has another facility and does not. A bare
    // error code 5, not made into an HRESULT first, does not pass either.
    if ((value & 0xFFFF0000u) == 0x80070000u) {
        for (const Win32Meaning& meaning : kWin32Meanings) {
            if (meaning.code == (value & 0xFFFFu)) {
                return meaning.text;
            }
        }
    }
    // Reached for other facilities and also for a Win32 error that the table does not list:
    // 0x80070007 passes the test above, but there is no entry 7.
    return nullptr;
}

}  // namespace

// The result always starts with the number, so even an unknown code can be looked up by the
// reader. 0x8007007A gives "0x8007007A (The data area passed to a system call is too small.)", the
// very text that the regsvr tests expect.
std::string DescribeHresult(HRESULT result) {
    // The number needs 11 bytes: two for "0x", eight digits and the terminating null.
    char hex[16];
    // %X takes an unsigned int, so the cast makes the argument fit the format whatever integer
    // type HRESULT is. The width 08 fills up with zeros: success prints as 0x00000000.
    std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(result));
    std::string text = hex;
    // On null the parentheses are left out altogether, so a caller sees the number alone and no
    // empty pair.
    if (const char* meaning = SystemMessageText(result)) {
        text += " (";
        text += meaning;
        text += ")";
    }
    return text;
}

}  // namespace tools
