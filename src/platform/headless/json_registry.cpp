/*
 * Keeps registry keys and typed values in one JSON file: an object of key paths, each holding an
 * object of value names, each with a type name and its bytes as hex text. Every operation of the
 * JSON registry checks the names, takes the mutex, asks injected_failure() and then reads the
 * whole file with load(). Those that change something edit the loaded store and write it back
 * whole with save(). No content is kept between calls, so a change that fails to save leaves
 * nothing behind in memory.
 */
#include "platform/headless/json_registry.hpp"

#include <fmt/core.h>

#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/text.hpp"

namespace quillo::platform {

namespace {

// The registry when the app data folder cannot be had: every operation reports the folder's
// error, so nothing is written anywhere else.
class UnavailableRegistry final : public Registry {
 public:
  // The kind is other and not not_found, so a caller does not mistake the missing folder for a
  // missing key.
  explicit UnavailableRegistry(std::string error) : error_{RegistryError::Kind::other, std::move(error)} {}
  std::expected<void, RegistryError> create_key(std::string_view) override { return std::unexpected(error_); }
  std::expected<void, RegistryError> open_key(std::string_view) override { return std::unexpected(error_); }
  std::expected<RegistryValue, RegistryError> get_value(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  std::expected<void, RegistryError> set_value(std::string_view, std::string_view,
                                               const RegistryValue&) override {
    return std::unexpected(error_);
  }
  std::expected<void, RegistryError> delete_value(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }

 private:
  RegistryError error_;
};

}  // namespace

// The answer is never null: without a folder the caller gets a registry whose operations all fail
// with the folder's error.
std::shared_ptr<Registry> system_registry() {
  // The file is read on every operation, so a fresh instance for the current folder costs nothing.
  auto folder = app_data_dir();
  if (!folder) return std::make_shared<UnavailableRegistry>(folder.error());
  return std::make_shared<headless::JsonRegistry>(*folder / "registry.json");
}

}  // namespace quillo::platform

namespace quillo::platform::headless {
namespace {

// The program keeps a few keys of a few values here: a file far larger is no registry of its
// own and is not read into memory.
constexpr std::uintmax_t max_registry_file_bytes = 1024 * 1024;

// Used for key paths and value names alike: "Run" and "RUN" are one name, while letters outside
// ASCII must match exactly.
bool same_name(std::string_view a, std::string_view b) { return text::equals_ascii_case_insensitive(a, b); }

RegistryError not_found(std::string message) {
  return RegistryError{RegistryError::Kind::not_found, std::move(message)};
}
RegistryError other(std::string message) {
  return RegistryError{RegistryError::Kind::other, std::move(message)};
}

// The file holds names as JSON text, which has no form for bytes that are not UTF-8: such a key
// path or value name is refused, as the system refuses a bad parameter, rather than kept under a
// name with those bytes replaced.
std::optional<RegistryError> bad_name(std::string_view key, std::string_view name = {}) {
  if (text::is_valid_utf8(key) && text::is_valid_utf8(name)) return std::nullopt;
  return other("The parameter is incorrect.");
}

// Writes two lowercase digits for each byte, so the bytes 10 and 255 give "0aff"; unhex() reads
// this back.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Refuses an odd length or any character that is no hex digit, instead of returning the bytes read
// so far. Empty text gives an empty list, which is a valid value without data.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "af" the digits are 10 and 15, which gives 10 * 16 + 15 = 175.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Turns registry_type_name() around by trying each type in the list. A type missing from this list
// could be saved but not read again, and load() would then take the whole file for damaged.
std::optional<RegistryType> type_from_name(std::string_view name) {
  for (RegistryType t : {RegistryType::sz, RegistryType::expand_sz, RegistryType::multi_sz,
                         RegistryType::binary, RegistryType::dword}) {
    if (registry_type_name(t) == name) return t;
  }
  return std::nullopt;
}

// The parent paths of a key, shortest first: "A\\B\\C" gives "A", "A\\B", "A\\B\\C".
std::vector<std::string> with_parents(std::string_view key) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = key.find('\\', pos)) != std::string_view::npos) {
    // A backslash at the very start would give an empty parent path, so it is skipped.
    if (pos > 0) out.emplace_back(key.substr(0, pos));
    ++pos;
  }
  // The key itself comes last, also when it has no backslash and so no parents.
  out.emplace_back(key);
  return out;
}

}  // namespace

// The file's content in memory. Keys form a flat list of full paths, not a tree: a parent is just
// another entry, which create_key() adds.
struct JsonRegistry::Store {
  struct Value {
    std::string name;
    RegistryValue value;
  };
  struct Key {
    std::string path;
    std::vector<Value> values;
  };
  std::vector<Key> keys;

  // The pointer leads into the keys vector, so it is valid only until a key is added or removed.
  Key* find(std::string_view path) {
    for (Key& k : keys) {
      if (same_name(k.path, path)) return &k;
    }
    return nullptr;
  }
};

JsonRegistry::JsonRegistry(std::filesystem::path file) : file_(std::move(file)) {}

// Every operation asks this under the lock before it touches the file, and an error given here
// becomes the operation's result. This one never gives an error.
std::optional<RegistryError> JsonRegistry::injected_failure(std::string_view, std::string_view) const {
  return std::nullopt;
}

// Reads all or nothing: one key or value of the wrong shape refuses the whole text. Skipping just
// the bad entry would lose it for good at the next save, which writes only what was loaded.
std::expected<JsonRegistry::Store, std::string> JsonRegistry::read_store(std::string_view text) {
  auto doc = json::parse_strict_ordered(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("not a JSON object"));
  Store store;
  for (const auto& [path, values] : doc->items()) {
    Store::Key key{path, {}};
    if (!values.is_object()) return std::unexpected(std::string("a key that is no object"));
    for (const auto& [name, entry] : values.items()) {
      // The checks run from left to right, so the text is fetched only from an object that has a
      // "type" which is a string. The data below is read the same way.
      const auto type_text = entry.is_object() && entry.contains("type") && entry["type"].is_string()
                                 ? std::optional<std::string>(entry["type"].get<std::string>())
                                 : std::nullopt;
      const auto type = type_text ? type_from_name(*type_text) : std::nullopt;
      const auto data = entry.is_object() && entry.contains("data") && entry["data"].is_string()
                            ? unhex(entry["data"].get<std::string>())
                            : std::nullopt;
      if (!type || !data) return std::unexpected(std::string("a damaged value"));
      key.values.push_back(Store::Value{name, RegistryValue{*type, *data}});
    }
    store.keys.push_back(std::move(key));
  }
  return store;
}

// Tells three cases apart: no file is an empty registry, a file that cannot be read is an error
// and stays in place, and a file whose content is no registry is moved aside.
std::expected<JsonRegistry::Store, RegistryError> JsonRegistry::load() const {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return Store{};
  std::expected<Store, std::string> store;
  // Too large a file is treated as damage rather than as a read error, so it is moved aside as
  // well. The limit itself is allowed: 1048576 bytes are read, 1048577 are not.
  if (const auto size = std::filesystem::file_size(file_, ec); !ec && size > max_registry_file_bytes) {
    store = std::unexpected(fmt::format("larger than {} bytes", max_registry_file_bytes));
  } else {
    auto text = read_file(file_, max_registry_file_bytes);
    // A failed read says nothing about the content, so the file is not treated as damaged.
    if (!text) return std::unexpected(other(text.error()));
    store = read_store(*text);
  }
  if (store) return std::move(*store);
  // Left in place, a file that is no registry would fail every later operation, and the URL
  // scheme and start at login could never be registered again: it is moved aside whole and the
  // registry starts empty. Without a copy it stays as it is.
  const auto name = file_.filename().string();
  const auto kept = keep_damaged_file(file_, KeepAside::move);
  if (!kept) {
    log::warn(log::target::lib, "{} cannot be read as a registry ({}); no copy kept: {}", name, store.error(),
              kept.error());
    // An empty store here would let the next save overwrite the only copy of the damaged file.
    return std::unexpected(other(fmt::format("the registry file {} is damaged", file_.string())));
  }
  log::warn(log::target::lib, "{} cannot be read as a registry ({}); {} {}, starting from an empty registry",
            name, store.error(), kept->how, kept->path.string());
  return Store{};
}

std::expected<void, RegistryError> JsonRegistry::save(const Store& store) const {
  json::OrderedJson doc = json::OrderedJson::object();
  for (const Store::Key& key : store.keys) {
    json::OrderedJson values = json::OrderedJson::object();
    for (const Store::Value& v : key.values) {
      values[v.name] = {{"type", registry_type_name(v.value.type)}, {"data", hex(v.value.data)}};
    }
    // A key without values is written as an empty object, so it still exists after the next load.
    doc[key.path] = std::move(values);
  }
  std::error_code ec;
  // The error code is not looked at, because without the folder the write below fails and reports
  // it.
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto written = write_file_atomic(file_, json::dump_pretty(doc)); !written) {
    return std::unexpected(other(written.error()));
  }
  return {};
}

// Adds the key and each missing parent: with "A" present, "A\\B\\C" adds "A\\B" and "A\\B\\C". A
// key that exists already is a success.
std::expected<void, RegistryError> JsonRegistry::create_key(std::string_view key) {
  if (auto error = bad_name(key)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (auto error = injected_failure("create_key", key)) return std::unexpected(*error);
  auto store = load();
  if (!store) return std::unexpected(store.error());
  bool changed = false;
  for (const std::string& path : with_parents(key)) {
    if (!store->find(path)) {
      store->keys.push_back(Store::Key{path, {}});
      changed = true;
    }
  }
  // Nothing was added, so the file is not rewritten.
  if (!changed) return {};
  return save(*store);
}

// Only tests that the key exists. No handle is given out, and the other operations take the path
// again.
std::expected<void, RegistryError> JsonRegistry::open_key(std::string_view key) {
  if (auto error = bad_name(key)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (auto error = injected_failure("open_key", key)) return std::unexpected(*error);
  auto store = load();
  if (!store) return std::unexpected(store.error());
  if (!store->find(key)) return std::unexpected(not_found("The system cannot find the file specified."));
  return {};
}

// A missing key and a missing value give the same not_found error, so a caller cannot tell them
// apart by it.
std::expected<RegistryValue, RegistryError> JsonRegistry::get_value(std::string_view key,
                                                                    std::string_view name) {
  if (auto error = bad_name(key, name)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (auto error = injected_failure("get_value", key)) return std::unexpected(*error);
  auto store = load();
  if (!store) return std::unexpected(store.error());
  Store::Key* entry = store->find(key);
  if (!entry) return std::unexpected(not_found("The system cannot find the file specified."));
  for (const Store::Value& v : entry->values) {
    if (same_name(v.name, name)) return v.value;
  }
  return std::unexpected(not_found("The system cannot find the file specified."));
}

std::expected<void, RegistryError> JsonRegistry::set_value(std::string_view key, std::string_view name,
                                                           const RegistryValue& value) {
  if (auto error = bad_name(key, name)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (auto error = injected_failure("set_value", key)) return std::unexpected(*error);
  auto store = load();
  if (!store) return std::unexpected(store.error());
  Store::Key* entry = store->find(key);
  // Unlike create_key(), this does not add the key: it must have been created before a value can
  // be set.
  if (!entry) return std::unexpected(not_found("The system cannot find the file specified."));
  bool replaced = false;
  for (Store::Value& v : entry->values) {
    if (same_name(v.name, name)) {
      // Only the type and the data change. The name keeps its first spelling, so setting "PATH"
      // over "Path" leaves "Path" in the file.
      v.value = value;
      replaced = true;
    }
  }
  if (!replaced) entry->values.push_back(Store::Value{std::string(name), value});
  return save(*store);
}

std::expected<void, RegistryError> JsonRegistry::delete_value(std::string_view key, std::string_view name) {
  if (auto error = bad_name(key, name)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (auto error = injected_failure("delete_value", key)) return std::unexpected(*error);
  auto store = load();
  if (!store) return std::unexpected(store.error());
  Store::Key* entry = store->find(key);
  if (!entry) return std::unexpected(not_found("The system cannot find the file specified."));
  const auto before = entry->values.size();
  std::erase_if(entry->values, [&](const Store::Value& v) { return same_name(v.name, name); });
  // An unchanged count means no name matched: the caller gets not_found and the file is not
  // rewritten.
  if (entry->values.size() == before)
    return std::unexpected(not_found("The system cannot find the file specified."));
  return save(*store);
}

}  // namespace quillo::platform::headless
