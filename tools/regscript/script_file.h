// Reading a script file as the engine reads a script resource.
#pragma once

#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace regscript {

// The bytes of the file at path; false with a message naming the file when it cannot be read.
bool ReadFileBytes(const std::string& path, std::vector<char>& bytes, std::string& error);

// Converts script bytes from the thread's ANSI code page into zero-terminated WCHAR text, exactly
// as the engine converts a script resource: size bytes in, at most size units out, and an empty
// input refused. Returns S_OK or the HRESULT of the conversion's last error.
HRESULT ConvertScriptBytes(const std::vector<char>& bytes, std::vector<WCHAR>& text);

}  // namespace regscript
