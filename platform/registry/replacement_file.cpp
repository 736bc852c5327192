/*
 * Replaces a target file in one step: new contents go into a temporary file in the same folder,
 * which is then renamed over the target. Create comes first, then any number of Write calls, then
 * Commit; all work on the descriptor in m_file. A non-empty m_path means that the temporary file
 * still exists under its own name, so the destructor unlinks it.
 */
#include "platform/registry/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/registry/file_failure.h"

namespace host {

namespace fs = std::filesystem;

ReplacementFile::~ReplacementFile() {
    if (!m_path.empty()) {
        m_file.Close();
        ::unlink(m_path.c_str());
    }
}

bool ReplacementFile::Create(std::string& error) {
    // Shared by all objects of the process and atomic, so that objects created on different
    // threads draw different numbers.
    static std::atomic<unsigned> serial{0};
    const std::string prefix =
        m_target.native() + std::string(kReplacementInfix) + std::to_string(::getpid()) + '-';
    // A file left behind by an earlier process of the same id takes a name; try the next.
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts && !m_file.valid(); ++attempt) {
        fs::path candidate = prefix + std::to_string(serial++);
        // O_EXCL makes open fail with EEXIST instead of opening a file that already has the name.
        m_file = UniqueFd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (m_file.valid()) {
            m_path = std::move(candidate);
        } else if (errno != EEXIST) {
            error = FileFailure(candidate, "cannot create the temporary file", errno);
            return false;
        }
    }
    if (!m_file.valid()) {
        error = FileFailure(prefix + "N", "cannot create the temporary file", EEXIST);
        return false;
    }
    // When stat fails, the mode from open stays. Otherwise fchmod, which ignores the umask, copies
    // the permission bits without the file type: 0100640 & 07777 is 0640.
    struct stat status {};
    if (::stat(m_target.c_str(), &status) == 0 &&
        ::fchmod(m_file.get(), status.st_mode & 07777) != 0) {
        error = FileFailure(m_path, "cannot set the permissions of the temporary file", errno);
        return false;
    }
    return true;
}

bool ReplacementFile::Write(std::string_view bytes, std::string& error) {
    for (std::size_t done = 0; done < bytes.size();) {
        // A write may take fewer bytes than asked, so the loop resumes at done.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 << 30);
        const ssize_t written = ::write(m_file.get(), bytes.data() + done, piece);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = FileFailure(m_path, "cannot write the temporary file", errno);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool ReplacementFile::Commit(std::string& error) {
    // The contents must reach the disk before the rename, or a crash could leave the target's name
    // on incomplete data.
    if (::fsync(m_file.get()) != 0) {
        error = FileFailure(m_path, "cannot flush the temporary file", errno);
        return false;
    }
    if (m_file.Close() != 0) {
        error = FileFailure(m_path, "cannot close the temporary file", errno);
        return false;
    }
    if (::rename(m_path.c_str(), m_target.c_str()) != 0) {
        error = FileFailure(m_target, "cannot replace " + m_describedAs, errno);
        return false;
    }
    // The old name is gone, so the destructor must have nothing to unlink.
    m_path.clear();
    const fs::path folder = m_target.has_parent_path() ? m_target.parent_path() : fs::path(".");
    // The rename is a change to the directory, which needs its own fsync to survive a crash.
    const UniqueFd folderFile(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFile.valid() || ::fsync(folderFile.get()) != 0) {
        error = FileFailure(
            folder, m_describedAs + " was replaced, but its directory cannot be flushed", errno);
        return false;
    }
    return true;
}

}  // namespace host
