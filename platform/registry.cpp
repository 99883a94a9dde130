/*
 * Keeps registry hives as JSON trees and works on them by key path. Each FileRegistry operation
 * loads the whole hive, finds its node with walk, and, if it changes anything, saves the whole
 * tree again; no tree is held between calls. Failures come back as system error codes such as
 * ENOENT for a missing key or EACCES for a write to the machine hive. FaultyRegistry sits in front
 * of another registry, logs each call and either returns an injected error or passes the call on.
 */
#include "platform/registry.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace kolv::platform {
namespace fs = std::filesystem;

namespace {

// Hive file layout: {"keys": {"Name": {"keys": {...}, "values": {"": {"type": "sz", "data": "..."}}}}}
// Names keep the case they were created with; lookups ignore it.

std::vector<std::string> split_key(const std::string& key) {
  // Empty parts are dropped, so "Software\\Classes\" gives Software and Classes. An empty key
  // gives an empty list, which walk takes as the root of the hive.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t sep = key.find('\\', start);
    std::string part = key.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return parts;
}

const char* type_name(ValueType t) {
  switch (t) {
    case ValueType::String:
      return "sz";
    case ValueType::ExpandString:
      return "expand_sz";
    case ValueType::MultiString:
      return "multi_sz";
    case ValueType::Dword:
      return "dword";
  }
  return "sz";
}

std::optional<ValueType> type_from(const std::string& name) {
  // Inverts type_name by trying each type, so the stored spellings live in one place; a new type
  // must be added to this list as well. Unknown names give none.
  for (ValueType t : {ValueType::String, ValueType::ExpandString, ValueType::MultiString, ValueType::Dword})
    if (name == type_name(t)) return t;
  return std::nullopt;
}

// The member of `obj` whose name equals `name` without regard to case.
json* find_ci(json& obj, const std::string& name) {
  if (!obj.is_object()) return nullptr;
  const std::string want = ascii_lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (ascii_lower(it.key()) == want) return &it.value();
  return nullptr;
}

bool erase_ci(json& obj, const std::string& name) {
  if (!obj.is_object()) return false;
  const std::string want = ascii_lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ascii_lower(it.key()) == want) {
      // Erasing invalidates the iterator, so the loop must end here; at most one member is
      // removed.
      obj.erase(it);
      return true;
    }
  }
  return false;
}

json new_key() {
  // Both members are made at once so that the new record can be searched and filled like a loaded
  // one.
  return json{{"keys", json::object()}, {"values", json::object()}};
}

Error not_found() {
  return os_error(ENOENT);
}

// A registry call reports only the operating system's text; the file steps beneath it name their
// operation and path around that text, which callers of the registry never show.
Error system_only(const Error& e) {
  // Keeps only the last entry of the error's chain; an empty chain gives an empty text.
  return Error(e.chain().empty() ? std::string() : e.chain().back());
}

// Every key record is an object whose "keys" and "values" are objects, all the way down; the
// lookups below index into them without further checks.
bool well_formed(const json& node) {
  if (!node.is_object()) return false;
  auto keys = node.find("keys");
  auto values = node.find("values");
  if (keys != node.end() && !keys->is_object()) return false;
  if (values != node.end() && !values->is_object()) return false;
  // A record may lack either member, and one without "keys" ends the descent; walk fills in what
  // is missing.
  if (keys == node.end()) return true;
  for (const auto& child : keys->items())
    if (!well_formed(child.value())) return false;
  return true;
}

Result<json> load(const fs::path& file) {
  if (file.empty()) return new_key();  // a hive without a home: empty, and nothing can be written
  std::error_code ec;
  // A file that does not exist yet reads as an empty hive, so the first write needs no set-up.
  if (!fs::exists(file, ec)) return new_key();
  auto text = read_file(file);
  if (!text) return fail(system_only(text.error()));
  auto j = parse_json(*text);
  // The order matters: the object test must come before indexing by name. At the root "keys" is
  // required, because indexing a missing member yields null, which is not an object.
  if (!j || !j->is_object() || !(*j)["keys"].is_object() || !well_formed(*j))
    return fail(fmt::format("registry file {} is damaged", file.string()));
  return std::move(*j);
}

Status save(const fs::path& file, const json& hive) {
  if (file.empty()) return fail(os_error(ENOENT));
  // The folder has to exist before the file is written, as the temporary sibling is created in it.
  if (file.has_parent_path()) {
    if (auto s = ensure_private_dir(file.parent_path()); !s) return fail(system_only(s.error()));
  }
  if (auto s = write_file_atomic(file, dump_json(hive, 1), 0600); !s) return fail(system_only(s.error()));
  return {};
}

// The key node at `key`, or null; with `create`, missing keys are made on the way.
json* walk(json& hive, const std::string& key, bool create) {
  // Follows the path one part at a time from the root, matching names without regard to case. The
  // result points into `hive`, so it is usable only while that tree lives and the node stays in
  // it. Even without `create`, missing "keys" and "values" members are added on the way, in memory
  // only unless the caller saves.
  json* node = &hive;
  for (const auto& part : split_key(key)) {
    json& children = (*node)["keys"];
    if (!children.is_object()) children = json::object();
    json* child = find_ci(children, part);
    if (!child) {
      if (!create) return nullptr;
      // The name is stored in the case given here; later lookups in another case still find it.
      children[part] = new_key();
      child = &children[part];
    }
    if (!(*child)["values"].is_object()) (*child)["values"] = json::object();
    node = child;
  }
  return node;
}

// Removes the key that `parts` names (known to exist) from its parent.
void remove_key(json& hive, std::vector<std::string> parts) {
  // For Software\Classes\magnet the leaf is "magnet" and the parent path becomes
  // "Software\Classes\", whose trailing backslash split_key drops. A key of one part leaves an
  // empty path, so the parent is the hive itself. `parts` must not be empty, and the parent is
  // used without a null check, so callers look the key up first.
  const std::string leaf = parts.back();
  parts.pop_back();
  std::string parent_key;
  for (const auto& p : parts) parent_key += p + "\\";
  json* parent = walk(hive, parent_key, false);
  erase_ci((*parent)["keys"], leaf);
}

}  // namespace

Result<std::string> Registry::get_text(Hive hive, const std::string& key, const std::string& name) {
  // Goes through the virtual get_value, so injected faults and call counts of FaultyRegistry apply
  // to text reads too.
  auto v = get_value(hive, key, name);
  if (!v) return fail(std::move(v.error()));
  if (v->type == ValueType::Dword) return fail("the value is not text");
  std::string text = v->data;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

Status Registry::set_text(Hive hive, const std::string& key, const std::string& name,
                          const std::string& text) {
  // The value becomes a plain string whatever type it had before.
  return set_value(hive, key, name, RegistryValue{ValueType::String, text});
}

FileRegistry::FileRegistry(fs::path current_user_file, fs::path local_machine_file)
    : user_file_(std::move(current_user_file)), machine_file_(std::move(local_machine_file)) {}

const fs::path& FileRegistry::file_of(Hive hive) const {
  return hive == Hive::CurrentUser ? user_file_ : machine_file_;
}

Status FileRegistry::create_key(Hive hive, const std::string& key) {
  // Refused before any file is read, so the answer does not depend on the state of either hive.
  if (hive == Hive::LocalMachine) return fail(os_error(EACCES));
  if (split_key(key).empty()) return fail(os_error(EINVAL));
  auto h = load(user_file_);
  if (!h) return fail(std::move(h.error()));
  // An existing key succeeds without rewriting the file; only a key that had to be made leads to a
  // save.
  if (walk(*h, key, false)) return {};
  walk(*h, key, true);
  return save(user_file_, *h);
}

Status FileRegistry::open_key(Hive hive, const std::string& key) {
  auto h = load(file_of(hive));
  if (!h) return fail(std::move(h.error()));
  if (!walk(*h, key, false)) return fail(not_found());
  return {};
}

Result<RegistryValue> FileRegistry::get_value(Hive hive, const std::string& key, const std::string& name) {
  auto h = load(file_of(hive));
  if (!h) return fail(std::move(h.error()));
  json* node = walk(*h, key, false);
  if (!node) return fail(not_found());
  json* v = find_ci((*node)["values"], name);
  // A value record with missing or mistyped members, or an unknown type name below, is reported as
  // not found rather than as damage. The object test guards the indexing after it.
  if (!v || !v->is_object() || !(*v)["data"].is_string() || !(*v)["type"].is_string())
    return fail(not_found());
  auto type = type_from((*v)["type"].get<std::string>());
  if (!type) return fail(not_found());
  return RegistryValue{*type, (*v)["data"].get<std::string>()};
}

Status FileRegistry::set_value(Hive hive, const std::string& key, const std::string& name,
                               const RegistryValue& value) {
  if (hive == Hive::LocalMachine) return fail(os_error(EACCES));
  auto h = load(user_file_);
  if (!h) return fail(std::move(h.error()));
  json* node = walk(*h, key, false);
  if (!node) return fail(not_found());
  json& values = (*node)["values"];
  // Removes the old entry first because its name may differ in case: setting "PATH" over "Path"
  // would otherwise leave two members that lookups treat as the same.
  erase_ci(values, name);
  values[name] = json{{"type", type_name(value.type)}, {"data", value.data}};
  return save(user_file_, *h);
}

Status FileRegistry::set_machine_value(const std::string& key, const std::string& name,
                                       const RegistryValue& value) {
  auto h = load(machine_file_);
  if (!h) return fail(std::move(h.error()));
  // Unlike set_value, this makes missing keys on the way, so no create_key is needed, and with
  // `create` set walk never returns null.
  json* node = walk(*h, key, true);
  json& values = (*node)["values"];
  erase_ci(values, name);
  values[name] = json{{"type", type_name(value.type)}, {"data", value.data}};
  return save(machine_file_, *h);
}

Status FileRegistry::delete_value(Hive hive, const std::string& key, const std::string& name) {
  if (hive == Hive::LocalMachine) return fail(os_error(EACCES));
  auto h = load(user_file_);
  if (!h) return fail(std::move(h.error()));
  json* node = walk(*h, key, false);
  if (!node) return fail(not_found());
  // A value that is not there fails before the save, leaving the file untouched.
  if (!erase_ci((*node)["values"], name)) return fail(not_found());
  return save(user_file_, *h);
}

Status FileRegistry::delete_key(Hive hive, const std::string& key) {
  if (hive == Hive::LocalMachine) return fail(os_error(EACCES));
  auto parts = split_key(key);
  if (parts.empty()) return fail(os_error(EINVAL));
  auto h = load(user_file_);
  if (!h) return fail(std::move(h.error()));
  json* node = walk(*h, key, false);
  if (!node) return fail(not_found());
  // Only sub-keys block the deletion; the key's own values go with it.
  if ((*node)["keys"].is_object() && !(*node)["keys"].empty()) return fail(os_error(ENOTEMPTY));
  remove_key(*h, std::move(parts));
  return save(user_file_, *h);
}

Status FileRegistry::delete_tree(Hive hive, const std::string& key) {
  if (hive == Hive::LocalMachine) return fail(os_error(EACCES));
  auto parts = split_key(key);
  if (parts.empty()) return fail(os_error(EINVAL));
  auto h = load(user_file_);
  if (!h) return fail(std::move(h.error()));
  // remove_key relies on the key's existence, so it is confirmed here. Sub-keys are not checked,
  // since erasing the node drops everything under it.
  if (!walk(*h, key, false)) return fail(not_found());
  remove_key(*h, std::move(parts));
  return save(user_file_, *h);
}

Result<bool> FileRegistry::has_content(Hive hive, const std::string& key) {
  auto h = load(file_of(hive));
  if (!h) return fail(std::move(h.error()));
  json* node = walk(*h, key, false);
  if (!node) return fail(not_found());
  return !(*node)["keys"].empty() || !(*node)["values"].empty();
}

FileRegistry user_registry(const fs::path& app_dir) {
  // Without a folder the user's hive is empty and refuses writes.
  return FileRegistry(app_dir.empty() ? fs::path() : app_dir / "registry" / "current-user.json",
                      fs::path("/etc") / kAppIdentifier / "registry.json");
}

void FaultyRegistry::fail_on(Op op, const std::string& key) {
  // The whole path is compared as text, not split into parts: a fault on "A\B" matches "a\b" but
  // not "a\b\".
  faults_.emplace_back(op, ascii_lower(key));
}

int FaultyRegistry::calls_on(const std::string& key) const {
  const std::string want = ascii_lower(key);
  int n = 0;
  for (const auto& k : calls_) n += k == want;
  return n;
}

bool FaultyRegistry::should_fail(Op op, const std::string& key) {
  const std::string k = ascii_lower(key);
  // Logged before the faults are checked so that failed attempts count too. The hive is not
  // recorded, so calls on the same path in both hives add up.
  calls_.push_back(k);
  for (const auto& [fop, fkey] : faults_)
    if (fop == op && fkey == k) return true;
  return false;
}

Status FaultyRegistry::create_key(Hive hive, const std::string& key) {
  // The fault is returned before the inner registry is called, so a failed operation leaves its
  // data unchanged.
  if (should_fail(Op::CreateKey, key)) return fail(os_error(EACCES));
  return inner_.create_key(hive, key);
}
Status FaultyRegistry::open_key(Hive hive, const std::string& key) {
  if (should_fail(Op::OpenKey, key)) return fail(os_error(EACCES));
  return inner_.open_key(hive, key);
}
Result<RegistryValue> FaultyRegistry::get_value(Hive hive, const std::string& key, const std::string& name) {
  if (should_fail(Op::GetValue, key)) return fail(os_error(EACCES));
  return inner_.get_value(hive, key, name);
}
Status FaultyRegistry::set_value(Hive hive, const std::string& key, const std::string& name,
                                 const RegistryValue& value) {
  if (should_fail(Op::SetValue, key)) return fail(os_error(EACCES));
  return inner_.set_value(hive, key, name, value);
}
Status FaultyRegistry::delete_value(Hive hive, const std::string& key, const std::string& name) {
  if (should_fail(Op::DeleteValue, key)) return fail(os_error(EACCES));
  return inner_.delete_value(hive, key, name);
}
Status FaultyRegistry::delete_key(Hive hive, const std::string& key) {
  if (should_fail(Op::DeleteKey, key)) return fail(os_error(EACCES));
  return inner_.delete_key(hive, key);
}
Status FaultyRegistry::delete_tree(Hive hive, const std::string& key) {
  // Operation and key must both match, so a fault on DeleteTree leaves delete_key on the same key
  // working.
  if (should_fail(Op::DeleteTree, key)) return fail(os_error(EACCES));
  return inner_.delete_tree(hive, key);
}
Result<bool> FaultyRegistry::has_content(Hive hive, const std::string& key) {
  if (should_fail(Op::HasContent, key)) return fail(os_error(EACCES));
  return inner_.has_content(hive, key);
}

}  // namespace kolv::platform
