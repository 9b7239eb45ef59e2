// meta_dump.h: the upload of the driver's metadata dump (meta_dump.txt in
// the program-data folder) to the maker's web service as a multipart form.
#pragma once

#include <string>
#include <string_view>

namespace velkond {

// The form's body: the address, the description and the file under its name.
std::string multipart_body(std::string_view address, std::string_view description, std::string_view file_name,
                           std::string_view content);
// Posts one file as "multipart/form-data" over https; true when the server
// answered with a status below 400 (else the exchange's transcript is traced).
bool post_multipart(const std::u16string& url, std::string_view address, std::string_view description,
                    std::string_view file_name, std::string_view content);
// "YYYYmmddHHMMSS_" and the next number of the library's generator pair in
// base 36 (at least 8 digits), ".txt".
std::string meta_dump_file_name();
// The job: looks for the dump, uploads it, and after a successful upload
// deletes it and the "meta_dump_" settings; a failed upload keeps both for
// the next run.
void meta_dump_upload();
// The job on the "slow" timer every 15 minutes, and its cancel (waiting).
void arm_meta_dump_upload();
void cancel_meta_dump_upload();

}  // namespace velkond
