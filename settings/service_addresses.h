// Where the update check and the feedback form go: a host each, from the
// settings file ([Services] UpdateHost and FeedbackHost) or else the build's
// defaults; the paths and the scheme (https) are fixed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wendmark::settings {

inline constexpr std::string_view kServicesSection = "Services";
inline constexpr std::string_view kUpdateHostKey = "UpdateHost";
inline constexpr std::string_view kFeedbackHostKey = "FeedbackHost";
inline constexpr std::string_view kUpdateDocumentPath = "/update-fellgate/version.json";
inline constexpr std::string_view kFeedbackPath = "/quillmere/feedback";

// The hosts built in (CMake: WENDMARK_UPDATE_HOST, WENDMARK_FEEDBACK_HOST).
std::string_view DefaultUpdateHost();
std::string_view DefaultFeedbackHost();

// True for a host name or IPv4 address, or an IPv6 address in brackets, each
// with an optional ":port"; nothing that could carry a scheme, a user, a path
// or a query into the address.
bool IsValidServiceHost(std::string_view host);

// "https://" + host + path; a stored host that is empty or not valid counts
// as missing, so the default is used.
std::string UpdateDocumentURL(const std::filesystem::path& settingsFile);
std::string UpdateDocumentURL();
std::string FeedbackURL(const std::filesystem::path& settingsFile);
std::string FeedbackURL();

}  // namespace wendmark::settings
