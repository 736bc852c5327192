/*
 * Reads a script file whole and converts it to the zero-terminated text the parser works on.
 * ReadFileBytes comes first: its size limit is what lets ConvertScriptBytes pass the length as an
 * int.
 */
#include "tools/regscript/script_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "registrar/hresult.h"

namespace regscript {

namespace {
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

bool ReadFileBytes(const std::string& path, std::vector<char>& bytes, std::string& error) {
    UniqueFile file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    char chunk[65536];
    for (;;) {
        const std::size_t read = std::fread(chunk, 1, sizeof(chunk), file.get());
        bytes.insert(bytes.end(), chunk, chunk + read);
        // A short read means end of file or an error; ferror below tells which.
        if (read < sizeof(chunk)) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) - 1) {
        error = "cannot read '" + path + "': the file is too large for a script";
        return false;
    }
    return true;
}

HRESULT ConvertScriptBytes(const std::vector<char>& bytes, std::vector<WCHAR>& text) {
    const int size = static_cast<int>(bytes.size());
    text.assign(bytes.size() + 1, 0);
    // An explicit size means no terminator is converted or written. A size of 0 makes the call
    // fail, which is how empty input is refused.
    const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), size, text.data(), size);
    if (units == 0) {
        return Core::HresultFromLastError();
    }
    text[static_cast<std::size_t>(units)] = 0;
    return S_OK;
}

}  // namespace regscript
