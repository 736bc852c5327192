// What regsvr --plan and regscript plan share: the plan's options, loading the hive as a reader,
// and writing the plan.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/plan/plan_formats.h"
#include "tools/plan/registry_change_recorder.h"

namespace plan {

struct PlanOptions {
    enum class Format { Reg, Json, Wix };
    Format format = Format::Reg;
    std::optional<std::string> output;
    std::optional<std::string> wixGroup;
    std::optional<std::string> wixDirectory;
    std::optional<std::string> wixFile;
};

// When arguments[index] is one of the plan's options (--format, --output, --wix-group,
// --wix-directory, --wix-file), takes it and its value into options and returns true; a missing
// or wrong value sets error.
bool TakePlanOption(const std::vector<std::string>& arguments, std::size_t& index,
                    PlanOptions& options, std::string& error);

// The help text of those options, for both tools.
extern const char kPlanOptionsHelp[];

// Writes the plan of changes in the options' format: to the file --output names, atomically
// (a registry editor file in UTF-16LE with a byte-order mark and CR LF line ends; JSON and WiX
// in UTF-8), else to standard output in UTF-8 with LF line ends. wix.file, when empty, is
// defaultFile made an identifier. False with error when the plan cannot be written.
bool WritePlan(const PlanOptions& options, const PlanHeader& header, WixOptions wix,
               const std::string& defaultFile, const RegistryChanges& changes, std::string& error);

// One call run as a plan: the hive loaded for it and the recorder started, then the plan of what
// the call changed written. The call runs in between, on the registry in memory; nothing is saved.
class PlanRun {
public:
    // The hive loaded as a reader loads it (under a shared lock, which makes no file
    // beside it; a hive that does not exist is an error naming it), then the recorder started;
    // nothing, with error, when either fails.
    static std::optional<PlanRun> Begin(const std::filesystem::path& hive, std::string& error);

    // The changes since Begin, written as WritePlan writes them.
    bool End(const PlanOptions& options, const PlanHeader& header, const WixOptions& wix,
             const std::string& defaultFile, std::string& error);

private:
    explicit PlanRun(RegistryChangeRecorder recorder) : m_recorder(std::move(recorder)) {}

    RegistryChangeRecorder m_recorder;
};

}  // namespace plan
