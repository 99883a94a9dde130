#include "app/records.hpp"

namespace kolv::app {

const char* status_name(DownloadStatus) { return "Paused"; }
DownloadStatus parse_status(std::string_view) { return DownloadStatus::Paused; }
DownloadCategory category_for_extension(std::string_view) { return kCategoryOther; }
const char* category_folder_name(std::string_view) { return "Other"; }
DownloadRecord stored_fields_only(const DownloadRecord& r) { return r; }
void fill_live_fields(DownloadRecord&, const core::JobStatus&, const std::vector<std::pair<std::string, std::string>>&) {}
ordered_json options_to_json(const DownloadOptions&) { return {}; }
ordered_json record_to_json(const DownloadRecord&) { return {}; }
std::string options_json_text(const DownloadOptions&) { return "{}"; }
std::string records_json_text(const std::vector<DownloadRecord>&) { return "[]"; }
Result<DownloadOptions> options_from_json(const JsonValue&) { return fail("not ready"); }
Result<DownloadOptions> options_from_json(const json&) { return fail("not ready"); }
Result<DownloadOptions> read_options_text(std::string_view) { return fail("not ready"); }

}  // namespace kolv::app
