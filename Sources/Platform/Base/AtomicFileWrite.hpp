#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace sonalith {

// The one way every layer writes a file or a folder that someone named: the engine's exports, the
// programs' outputs, compiled bundles and the tools' model sets. Each function decides by what the
// path names, never by its spelling, so a device, a FIFO or a folder is never replaced by a file.

// Writes `data` as the whole content of what `path` names:
//  - A regular file, or a name where nothing is yet: `data` goes into a temporary file beside it,
//    which is flushed to the disk and renamed over `path`, so a reader sees the old file or the
//    new one, never a partial one, and a failed write leaves the old file as it was. When `path`
//    is a symbolic link, the link is kept and the file it leads to is replaced in the same way
//    (temporary file in the target's folder), as a plain write through the link would do; a link
//    whose target does not exist yet creates that target. The file keeps the mode a plain write
//    would give it: that of the file it replaces, else 0666 less the umask. Creates no folder.
//  - A FIFO or a character device (/dev/null, a terminal): opened as it is, without truncating,
//    and `data` written to it as a stream. Opening a FIFO waits for its reader, as a shell's
//    redirection does.
//  - One of this process's open descriptors named as a path (/dev/stdout, /dev/stderr, /dev/fd/N,
//    /proc/self/fd/N) that holds a pipe, a socket, a character device or a regular file: `data`
//    is written to that descriptor where it stands, and the descriptor is left open. Such a name
//    whose descriptor is closed (a program started with `>&-`) is refused as closed.
//  A stream write resumes after short writes and interruptions; what a stream's reader already
//  took cannot be taken back, so a failed stream write may have delivered part of `data`.
//  Anything else is refused before anything is written: a folder, a block device, a socket file,
//  a chain of links that loops, an empty path.
// Throws std::filesystem::filesystem_error naming the path and the reason.
void writeAtomically(const std::filesystem::path& path, std::string_view data);

// Whether `name`, in the folder of `path`, is the name writeAtomically gives the temporary it
// writes `path` through (".<name of path, cut to fit>.<6 letters>"), as a kill before its rename
// leaves it.
bool isTemporaryNameFor(std::string_view name, const std::filesystem::path& path);

// writeAtomically that passes the step hook (StepHook) once the temporary is written and once it
// is renamed into place: for an operation whose every kill point is tried.
void writeAtomicallyInSteps(const std::filesystem::path& path, std::string_view data);

// Makes the folder `path` anew. `fill` writes the whole content into an empty temporary folder
// beside `path` (same parent, so the same file system); only when `fill` returns is that folder
// swapped in for the old one, which is then removed. When `fill` throws or the swap fails, the
// temporary folder is removed and the old folder stays as it was, byte for byte. A link at `path`
// is kept and the folder it leads to is replaced. `path` must name a folder or nothing yet (its
// parent must exist); anything else is refused. The content is not flushed to the disk: this
// guards against failed and interrupted writes (a full disk, a file-size limit, a crash of the
// writer), not against a power cut, so it is for content that its writer can make again.
// Throws std::filesystem::filesystem_error naming the path, or what `fill` throws; a
// filesystem_error of `fill` that names a path in the temporary folder names it in `path` instead
// ("[<path>/weights/weight.bin]"), as the temporary folder is gone by then.
void replaceFolder(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& fill);

// The swap of `replaceFolder` for a folder made some other way (a download's staging folder):
// puts the finished folder `finished` at `path` and removes the old folder there, if any. When
// the swap fails, both stay as they were. `finished` must be on the file system of `path` (beside
// it, or in a folder beside it). `path` as for `replaceFolder`.
void replaceFolderWith(const std::filesystem::path& path, const std::filesystem::path& finished);

// Swaps what `first` and `second` name in one step, so that a reader, and a process killed at any
// moment, sees both as they were or both swapped: the way a finished folder takes the place of one
// in use when the old one must stay whole until its content is dealt with. Both must exist, on one
// file system; either may be a folder, a file or a link (never followed). A file system that cannot
// swap in one step is refused (errc::operation_not_supported) and nothing is changed. Throws
// std::filesystem::filesystem_error naming both.
void exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second);

// A file that does not exist yet, written in pieces: the content of a folder that
// `replaceFolder` fills. Every write and the close are checked, so a short write (a full disk, a
// file-size limit) throws instead of leaving a short file behind a success. Not flushed to the
// disk. A writer destroyed before `finish` closes the file as it stands, for the folder around it
// to be thrown away. The file is created with `permissions` less the umask: a private file (a
// recording's samples in a shared temporary folder) asks for its owner's read and write only.
// Throws std::filesystem::filesystem_error naming the path.
class NewFileWriter {
public:
    explicit NewFileWriter(const std::filesystem::path& path,
                           std::filesystem::perms permissions = std::filesystem::perms{0666});
    ~NewFileWriter();
    NewFileWriter(const NewFileWriter&) = delete;
    NewFileWriter& operator=(const NewFileWriter&) = delete;

    void append(std::string_view bytes);
    // Closes the file and reports a write the system could only refuse at the close.
    void finish();

private:
    std::filesystem::path path_;
    int descriptor_;
};

// The whole of a new file at once, as `NewFileWriter` writes it.
void writeNewFile(const std::filesystem::path& path, std::string_view data);

// Puts the finished file or folder `finished` at `path` by renaming it, only while nothing at all
// stands at `path` (not even a dangling link): what is there is never replaced. Returns false, and
// leaves both as they were, when something is there. `finished` must be on the file system of
// `path`. Nothing is flushed. Throws std::filesystem::filesystem_error naming both when the
// rename fails for another reason.
bool placeIfAbsent(const std::filesystem::path& finished, const std::filesystem::path& path);

// Puts a finished, already-written regular file (a download's ".partial" file) at `path` in one
// step, durably: its bytes reach the disk before the rename and the folder's entry after it, so a
// crash leaves the old file or the whole new one under `path`, never part of one. A regular file
// at `path` is replaced; a link, a folder, a FIFO or a device there is refused and never written
// through. `file` must be a regular file, not a link, on the file system of `path`. When a step
// fails, `file` stays where it was. Throws std::filesystem::filesystem_error naming the path.
void placeFinishedFile(const std::filesystem::path& file, const std::filesystem::path& path);

}  // namespace sonalith
