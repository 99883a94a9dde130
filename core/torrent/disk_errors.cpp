#include "core/torrent/disk_errors.hpp"

#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/system/error_code.hpp>

namespace kolv::core::torrent_disk {

namespace {

// libtorrent shows a torrent's error as the text of its error code: each failure here gets a code
// of its own whose text says what failed and names the file. The newest texts are kept, each found
// by its text at once; a text pushed out by newer ones reads as a bare "disk error" (a torrent's
// error is read long before that many other failures come).
class TextErrors final : public boost::system::error_category {
 public:
  static constexpr std::size_t kKept = 1024;

  const char* name() const noexcept override { return "kolv-torrent-disk"; }
  std::string message(int ev) const override {
    std::lock_guard lock(m_);
    const auto it = by_code_.find(ev);
    return it != by_code_.end() ? it->second->first : std::string("disk error");
  }
  int code(const std::string& text) {
    std::lock_guard lock(m_);
    if (const auto it = by_text_.find(text); it != by_text_.end()) return it->second;
    if (next_ == std::numeric_limits<int>::max()) next_ = 0;
    const int ev = ++next_;
    if (order_.size() >= kKept) {
      const auto oldest = order_.front();
      order_.pop_front();
      by_code_.erase(oldest->second);
      by_text_.erase(oldest);
    }
    const auto at = by_text_.emplace(text, ev).first;
    order_.push_back(at);
    by_code_[ev] = at;
    return ev;
  }
  std::size_t kept() const {
    std::lock_guard lock(m_);
    return by_text_.size();
  }

 private:
  using Entry = std::map<std::string, int>::iterator;
  mutable std::mutex m_;
  std::map<std::string, int> by_text_;
  std::unordered_map<int, Entry> by_code_;
  std::deque<Entry> order_;  // oldest first
  int next_ = 0;
};

TextErrors& text_errors() {
  static TextErrors* errors = new TextErrors;  // never destroyed: error codes may outlive static objects
  return *errors;
}

// Made before any thread starts: an error passes from a disk thread through libtorrent's threads
// to the one that reads its text, which must find the category whole.
[[maybe_unused]] const TextErrors& g_made_at_start = text_errors();

}  // namespace

lt::storage_error failure(const std::string& text, lt::file_index_t file, lt::operation_t op) {
  return lt::storage_error(lt::error_code(text_errors().code(text), text_errors()), file, op);
}

std::size_t failure_texts_kept() { return text_errors().kept(); }

bool not_the_entry(int err) {
  return err == ENOENT || err == ELOOP || err == EXDEV || err == ENOTDIR || err == EISDIR || err == ENXIO ||
         err == EAGAIN;
}

}  // namespace kolv::core::torrent_disk
