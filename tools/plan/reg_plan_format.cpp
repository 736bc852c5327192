/*
 * Turns a list of registry changes into the text of a registry editor file. FormatRegPlan walks
 * the changes in order and hands each to one HiveWriter, remembering in section which key the
 * writer last began, so that neighbouring value changes of one key share a heading. The caller's
 * text is assigned only after the whole list has gone through; on a bad name it keeps its old
 * content and error is set.
 */
#include "platform/registry/hive_format.h"
#include "tools/common/utf8.h"
#include "tools/plan/plan_formats.h"

namespace plan {

bool FormatRegPlan(const RegistryChanges& changes, std::u16string_view lineEnd,
                   std::u16string& text, std::string& error) {
    host::HiveWriter writer(lineEnd);
    // The key of the section now open, if any.
    std::optional<std::u16string> section;
    for (const RegistryChange& change : changes) {
        if (!host::HiveWriter::CanWriteName(change.key) ||
            !host::HiveWriter::CanWriteName(change.name)) {
            error = "the name of key " + tools::ToUtf8(change.key) +
                    (change.name.empty() ? "" : " or of its value " + tools::ToUtf8(change.name)) +
                    " holds a line break or a NUL, which a registry editor file cannot carry";
            return false;
        }
        switch (change.kind) {
            case RegistryChange::Kind::DeleteKey:
                writer.DeleteKey(change.key);
                // No section counts as open after a deletion, so a value change that follows
                // begins its key again, even if it is the key that was open before.
                section.reset();
                continue;
            case RegistryChange::Kind::CreateKey:
                writer.BeginKey(change.key);
                section = change.key;
                continue;
            case RegistryChange::Kind::SetValue:
            case RegistryChange::Kind::DeleteValue:
                break;
        }
        // An empty section differs from any key, so the first value change also gets its heading.
        if (section != change.key) {
            writer.BeginKey(change.key);
            section = change.key;
        }
        if (change.kind == RegistryChange::Kind::SetValue) {
            writer.AddValue(change.name, change.data.type, change.data.bytes);
        } else {
            writer.DeleteValue(change.name);
        }
    }
    text = std::move(writer).Finish();
    return true;
}

}  // namespace plan
