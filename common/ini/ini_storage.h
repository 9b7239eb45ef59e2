// ini_storage.h: the file operations that the ini classes make (open with
// their share mode, a temporary file beside the ini file, the replacement of
// the ini file by it, the file's stamp), behind one interface so that every
// ini object reaches the disk through one place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cl {

enum class ini_open_error : uint8_t { none, not_found, sharing_violation, other };

// What tells one version of a file from the next: the last-write time at the
// resolution the file system keeps, and the size. A change made within the
// same second (or the same tick of the file system's clock, when the size
// changed) is seen.
struct ini_file_stamp {
    int64_t write_time = 0;
    int64_t size = -1;
    bool operator==(const ini_file_stamp&) const = default;
};

// One open text file; closing (destruction) deletes a temporary file that
// did not replace its ini file.
class ini_text_file {
public:
    virtual ~ini_text_file() = default;
    // The next line in the file's encoding without its end (LF, CR or CR LF);
    // false at the end.
    virtual bool read_line(std::u16string& line) = 0;
    // The text and CR LF in the file's encoding; false when not all was written.
    virtual bool write_line(std::u16string_view line) = 0;
    virtual bool is_utf8() const = 0;
    // UTF-8, UTF-16 or UTF-32: the file starts with a byte-order mark.
    virtual bool has_bom() const = 0;
    // The file's stamp while it is open.
    virtual bool last_write_time(ini_file_stamp& stamp) = 0;
    // A read failed (other than at the end of the file): what read_line
    // gave so far is not the whole file.
    virtual bool read_failed() const { return false; }
};

class ini_storage {
public:
    virtual ~ini_storage() = default;
    // Opens the file for reading only (it must exist) or for reading and
    // writing (created when missing, then, like an empty file, in UTF-8 with
    // its mark when utf8 is set, else ANSI). Others may read while it is
    // open, nobody else may write. On failure error tells why and code holds
    // the platform's number for the trace line. Temporary files that a
    // write-back cut short by a crash left in the file's folder are deleted
    // first (a temporary file never holds anything that the ini file lacks:
    // replacing the ini file is the last step of a write-back).
    virtual std::unique_ptr<ini_text_file> open(std::u16string_view path, bool read_only, bool utf8,
                                                ini_open_error& error, uint32_t& code) = 0;
    // A new file named prefix + a random part + ".tmp", opened exclusively
    // and deleted when closed unless it replaced its ini file, in the
    // encoding of like when that has a mark, else UTF-8 when utf8 is set,
    // else ANSI; its mark is written.
    virtual std::unique_ptr<ini_text_file> create_temp(std::u16string_view prefix, const ini_text_file& like,
                                                       bool utf8, std::u16string& path) = 0;
    // Puts temp in the place of target in one step, so that a crash at any
    // moment leaves the old file or the new one, whole: temp's bytes go to
    // the disk, both files are closed, temp takes target's name and the
    // folder goes to the disk. True only when all of that succeeded; on
    // failure target keeps its old content and temp is deleted. Neither file
    // is read or written afterwards.
    virtual bool replace(ini_text_file& target, ini_text_file& temp) = 0;
    // The stamp of a file that is not open here.
    virtual bool last_write_time(std::u16string_view path, ini_file_stamp& stamp) = 0;
};

// Where every ini object goes unless it is given another storage.
ini_storage& default_ini_storage();
// Replaces the default (tests; null restores the built-in one).
void set_default_ini_storage(ini_storage* storage);

}  // namespace cl
