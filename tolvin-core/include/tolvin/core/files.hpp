#pragma once
// Report and metrics files are replaced whole: written beside the final name
// with ".tmp" appended, then renamed over it, so readers never see half a file.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolvin/core/error.hpp"

namespace tolvin::core {

// A file operation that failed: what() names the operation and the path,
// reason() is the system's text alone ("No such file or directory").
class FileError : public tolvin::Error {
 public:
  FileError(std::string message, std::string reason) : Error(std::move(message)), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Writes bytes to path + ".tmp" and renames it to path. The ".tmp" is always a
// new file (O_EXCL, never through a symbolic link): one left behind is
// removed first, so a link planted there cannot redirect the write. It is
// made with `mode` whatever the umask: reports and findings hold account
// data and are their owner's alone; a metrics file for a collector that
// runs as another user is 0644. With flush_to_disk the file is fsynced
// before the rename and its directory after it. On failure the ".tmp" file
// is removed, the final file is left as it was, and FileError is thrown
// naming the path (quoted) and the system's reason.
void write_atomic(const std::filesystem::path& path, std::string_view bytes,
                  bool flush_to_disk = false, unsigned mode = 0600);

// What a file a person names must be.
enum class Named { File, Folder, FileOrFolder };

// Opens a file a person names (a cluster file, a roster, a list, a mailbox
// to import) for reading without blocking on it, then checks what was
// opened, not the name: a FIFO or a device would otherwise hold the program
// for ever. The descriptor is blocking again when returned. Throws
// tolvin::Error whose text is the reason alone: the system's description,
// "it is a directory, not a file", "it is not a directory", or "it is not a
// regular file (a pipe, socket or device)".
int open_named(const std::string& path, Named what = Named::File);

// A named regular file read whole, refused past max_bytes with "it is larger
// than N bytes" (reasons as open_named).
std::string read_named_file(const std::string& path, size_t max_bytes);

// Bytes wiped from memory when they go away (key material).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// The largest secret file read: far above any real key or password.
inline constexpr size_t kMaxSecretFileBytes = 65536;

// A key file read whole. Refused when it is not a regular file (a FIFO or a
// device would block or never end), when group or others may read it, and
// when it holds more than kMaxSecretFileBytes. Throws tolvin::Error whose
// text is the reason alone: the system's description, "it is a directory,
// not a file", "it is not a regular file (a pipe, socket or device)", "group
// or others may read it (mode 0644); allow only its owner (chmod 600)", or
// "it is larger than 65536 bytes, more than any key".
SecretBytes read_secret_file(const std::string& path);

}  // namespace tolvin::core
