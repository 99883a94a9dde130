#pragma once
// A small registry of our own: two hives (current user, local machine) of case-insensitive key
// paths ("Software\Classes\magnet"), each key holding sub-keys and typed values, the unnamed
// value being the key's default. Integration code is written against the `Registry` interface so
// that tests can run it on temporary hives and inject failures.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolv::platform {

enum class Hive { CurrentUser, LocalMachine };

enum class ValueType { String, ExpandString, MultiString, Dword };

struct RegistryValue {
  ValueType type = ValueType::String;
  std::string data;  // texts as stored (a multi-string's parts joined by NUL); a DWORD in decimal
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Creates the key and any missing parents, or opens it; full access.
  [[nodiscard]] virtual Status create_key(Hive hive, const std::string& key) = 0;
  // Opens an existing key for reading; fails when it does not exist.
  [[nodiscard]] virtual Status open_key(Hive hive, const std::string& key) = 0;
  // The value named `name` ("" = the default value) of an existing key.
  [[nodiscard]] virtual Result<RegistryValue> get_value(Hive hive, const std::string& key, const std::string& name) = 0;
  // Sets a value of an existing key (create_key first).
  [[nodiscard]] virtual Status set_value(Hive hive, const std::string& key, const std::string& name,
                           const RegistryValue& value) = 0;
  [[nodiscard]] virtual Status delete_value(Hive hive, const std::string& key, const std::string& name) = 0;
  // Deletes a key that has no sub-keys.
  [[nodiscard]] virtual Status delete_key(Hive hive, const std::string& key) = 0;
  // Deletes a key with everything below it.
  [[nodiscard]] virtual Status delete_tree(Hive hive, const std::string& key) = 0;
  // Whether the key has at least one sub-key or one value.
  [[nodiscard]] virtual Result<bool> has_content(Hive hive, const std::string& key) = 0;

  // A text value (string, expandable or multi-string; no expansion; trailing NULs dropped).
  [[nodiscard]] Result<std::string> get_text(Hive hive, const std::string& key, const std::string& name);
  [[nodiscard]] Status set_text(Hive hive, const std::string& key, const std::string& name, const std::string& text);
};

// Hives kept as JSON files, one per hive, each written whole to a temporary sibling and renamed
// into place (mode 0600). Every call reads the file anew, so two programs see each other's writes.
// The local-machine hive is read only.
class FileRegistry : public Registry {
 public:
  FileRegistry(std::filesystem::path current_user_file, std::filesystem::path local_machine_file);

  [[nodiscard]] Status create_key(Hive hive, const std::string& key) override;
  [[nodiscard]] Status open_key(Hive hive, const std::string& key) override;
  [[nodiscard]] Result<RegistryValue> get_value(Hive hive, const std::string& key, const std::string& name) override;
  [[nodiscard]] Status set_value(Hive hive, const std::string& key, const std::string& name,
                   const RegistryValue& value) override;
  [[nodiscard]] Status delete_value(Hive hive, const std::string& key, const std::string& name) override;
  [[nodiscard]] Status delete_key(Hive hive, const std::string& key) override;
  [[nodiscard]] Status delete_tree(Hive hive, const std::string& key) override;
  [[nodiscard]] Result<bool> has_content(Hive hive, const std::string& key) override;

  // Writes into the local-machine hive: for setting up a machine's state in tests and tools only.
  [[nodiscard]] Status set_machine_value(const std::string& key, const std::string& name, const RegistryValue& value);

 private:
  const std::filesystem::path& file_of(Hive hive) const;
  std::filesystem::path user_file_;
  std::filesystem::path machine_file_;
};

// The registry this program uses: the current user's hive in "registry/current-user.json" of the
// application-data folder (an empty hive that refuses writes when `app_dir` is empty), the machine's
// in /etc/com.orva.downloadmanager/registry.json.
FileRegistry user_registry(const std::filesystem::path& app_dir);

// Wraps a registry and makes chosen operations fail, for tests of partial failures.
class FaultyRegistry : public Registry {
 public:
  enum class Op { CreateKey, OpenKey, GetValue, SetValue, DeleteValue, DeleteKey, DeleteTree, HasContent };

  explicit FaultyRegistry(Registry& inner) : inner_(inner) {}

  // Operation `op` on `key` (compared without regard to case) fails with "Access is denied"
  // (EACCES) from now on.
  void fail_on(Op op, const std::string& key);
  // How many operations were attempted on `key`, failed ones included.
  int calls_on(const std::string& key) const;

  [[nodiscard]] Status create_key(Hive hive, const std::string& key) override;
  [[nodiscard]] Status open_key(Hive hive, const std::string& key) override;
  [[nodiscard]] Result<RegistryValue> get_value(Hive hive, const std::string& key, const std::string& name) override;
  [[nodiscard]] Status set_value(Hive hive, const std::string& key, const std::string& name,
                   const RegistryValue& value) override;
  [[nodiscard]] Status delete_value(Hive hive, const std::string& key, const std::string& name) override;
  [[nodiscard]] Status delete_key(Hive hive, const std::string& key) override;
  [[nodiscard]] Status delete_tree(Hive hive, const std::string& key) override;
  [[nodiscard]] Result<bool> has_content(Hive hive, const std::string& key) override;

 private:
  bool should_fail(Op op, const std::string& key);
  Registry& inner_;
  std::vector<std::pair<Op, std::string>> faults_;
  std::vector<std::string> calls_;
};

}  // namespace kolv::platform
