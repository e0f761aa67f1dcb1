// The AWS shared credentials file ("~/.aws/credentials"), read for one
// profile: "[name]" sections, "key = value" lines, "#" comments. Only the
// three key names below count; names are compared exactly, values taken
// literally. "[profile name]" headers (the config file's form) are not
// recognised as "name".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanest::aws {

struct ProfileCredentials {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  ProfileCredentials() = default;
  ProfileCredentials(const ProfileCredentials&) = delete;
  ProfileCredentials& operator=(const ProfileCredentials&) = delete;
  ProfileCredentials(ProfileCredentials&&) = default;
  ProfileCredentials& operator=(ProfileCredentials&&) = default;
  ~ProfileCredentials();  // wipes the secret texts
};

// The values of `profile` in the file's text (later lines win, also across
// repeated sections of the same name). A missing section gives nothing.
ProfileCredentials parse_credentials_profile(std::string_view text, std::string_view profile);

// HOME, else USERPROFILE (a set but empty value counts), joined with
// ".aws/credentials"; nullopt when neither is set.
std::optional<std::filesystem::path> shared_credentials_file();

}  // namespace korvanest::aws
