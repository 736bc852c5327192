// regscript: runs the registry-script engine's pieces from the command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/regscript/tokens_command.h"

namespace {

constexpr char kUsage[] =
    "Usage: regscript COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  tokens FILE   Print every token of the registry script FILE, one per line, as the\n"
    "                engine's token reader delivers them. FILE's bytes are converted from\n"
    "                code page 1252, as the engine converts a script resource. Output is\n"
    "                UTF-8; a backslash prints as \\\\, and every unit below 0x20 and every\n"
    "                lone surrogate as \\u and four hex digits. An empty token prints as an\n"
    "                empty line.\n"
    "                Exit status: 0 when the whole script was read, 1 when the token reader\n"
    "                fails (the HRESULT is printed to standard error), 2 when FILE cannot be\n"
    "                read.\n"
    "\n"
    "Options:\n"
    "  --help        Print this help.\n";

int UsageError(const char* message) {
    std::fprintf(stderr, "regscript: %s\nTry 'regscript --help'.\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return UsageError("no command given");
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "tokens") {
        if (argc != 3) {
            return UsageError("tokens takes exactly one FILE");
        }
        return regscript::RunTokensCommand(argv[2]);
    }
    return UsageError(("unknown command '" + command + "'").c_str());
}
