// DOS-style file services: names found the way DOS found them, case-insensitively and component
// by component, with both "\" and "/" as separators.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tav::platform {

// The length of the drive and directory part of a name, its last separator included. "/" always
// separates; "\" does unless it is the second byte of a double-byte character (as in 955Ch).
std::size_t dos_directory_length(std::string_view name);

// The Linux path of the existing file or directory that a DOS-style name names, or nothing.
// Each component is taken as it stands when it exists, else matched against the directory's
// entries ignoring the case of ASCII letters (the first match in byte order wins).
std::optional<std::string> find_dos_path(std::string_view dos_name);

// True when the name, found as above, is something other than a directory.
bool names_existing_file(std::string_view dos_name);

// The directory of the running executable, with a trailing "/"; empty when unknown.
std::string executable_directory();

}  // namespace tav::platform
