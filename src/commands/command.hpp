#pragma once
// The calling convention of every app command: one JSON object of camelCase arguments in,
// one JSON value or one error text out. Each feature binds its handlers to command names, and
// says where each runs, in one table beside it (see FC_COMMANDS); the dispatcher owns lookup,
// argument taking and answering.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/core/answer.hpp"

namespace fc::shell {
class Host;  // the application handle: windows, status item, exit (defined by the shell)
}  // namespace fc::shell

namespace fc::app {

using CommandResult = Result<json>;

// ---- answers written ahead (see shell/core/answer.hpp) ----
using shell::answer_value;
using shell::append_answer_text;
using shell::is_prewritten;
using shell::kPrewrittenSubtype;
using shell::prewritten;
using shell::prewritten_text;

// An argument that cannot be taken; the dispatcher turns it into the answer
//   invalid args `key` for command `name`: reason
struct ArgError {
  std::string key;
  std::string reason;
};

std::string describe_json_value(const json& v);  // "integer `-1`", "string \"x\"", ...

template <class T, class = void>
struct ArgTraits;

struct Call {
  std::string command;
  json args = json::object();
  bool bytes_payload = false;   // the page sent raw bytes instead of an argument object
  std::string window;           // the calling window: "main" or "library"
  shell::Host* host = nullptr;  // null under fc-invoke and in tests

  // Takes one parameter by its key; throws ArgError (caught by the dispatcher). Optional
  // parameters (std::optional<T>) are absent when the key is missing or null.
  template <class T>
  T arg(const std::string& key) const {
    if (bytes_payload)
      throw ArgError{
          key, "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload"};
    const json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) v = &*it;
    }
    if constexpr (is_optional<T>::value) {
      if (!v || v->is_null()) return std::nullopt;
      return ArgTraits<typename T::value_type>::take(*v, key);
    } else {
      if (!v) throw ArgError{key, "command " + command + " missing required key " + key};
      return ArgTraits<T>::take(*v, key);
    }
  }

 private:
  template <class U>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};
};

using Handler = std::function<CommandResult(const Call&)>;

// Where a command runs: on the calling (main) thread, for quick answers and anything that
// touches windows or the status item; or as a background task, for anything that reads disks,
// devices or child processes or may take long. A binding without a kind is never dispatched,
// and the table's check (tests/app/dispatcher_test.cpp) names it.
enum class CommandKind { Unset, Main, Background };
inline constexpr CommandKind kMain = CommandKind::Main;
inline constexpr CommandKind kBackground = CommandKind::Background;

struct CommandBinding {
  const char* name;
  Handler handler;
  CommandKind kind = CommandKind::Unset;
};

// Binds handlers to command names, each with where it runs; use it once per feature, at
// namespace scope:
//   FC_COMMANDS({{"stat_file", stat_file_cmd, app::kBackground},
//                {"read_thumb", read_thumb_cmd, app::kMain}});
// This is the only place a command is added: the command table (command_table()) is made from
// these bindings. A name is 7 to 31 characters of lower-case letters, digits and underscores
// (dev_log to request_notification_permission): the lookup refuses any other length before it
// looks, so a longer or shorter name could never be called, and the table's check fails on it.
struct CommandRegistrar {
  CommandRegistrar(std::initializer_list<CommandBinding> bindings);
};

#define FC_CMD_CAT2(a, b) a##b
#define FC_CMD_CAT(a, b) FC_CMD_CAT2(a, b)
#define FC_COMMANDS(...) static ::fc::app::CommandRegistrar FC_CMD_CAT(fc_command_registrar_, __LINE__)(__VA_ARGS__)

// ---- argument conversion ----

[[noreturn]] inline void arg_type_error(const json& v, const std::string& key, const char* expected) {
  throw ArgError{key, "invalid type: " + describe_json_value(v) + ", expected " + expected};
}

template <>
struct ArgTraits<std::string> {
  static std::string take(const json& v, const std::string& key) {
    if (!v.is_string()) arg_type_error(v, key, "a string");
    return v.get<std::string>();
  }
};

template <>
struct ArgTraits<bool> {
  static bool take(const json& v, const std::string& key) {
    if (!v.is_boolean()) arg_type_error(v, key, "a boolean");
    return v.get<bool>();
  }
};

template <class T>
struct ArgTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T take(const json& v, const std::string& key) {
    constexpr const char* name = std::is_signed_v<T> ? (sizeof(T) == 8 ? "i64" : "i32")
                                                     : (sizeof(T) == 8   ? "u64"
                                                        : sizeof(T) == 1 ? "u8"
                                                                         : "u32");
    if (!v.is_number_integer()) arg_type_error(v, key, name);
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        throw ArgError{key, "invalid value: " + describe_json_value(v) + ", expected " + name};
      return static_cast<T>(u);
    }
    int64_t s = v.get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      throw ArgError{key, "invalid value: " + describe_json_value(v) + ", expected " + name};
    return static_cast<T>(s);
  }
};

template <class T>
struct ArgTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T take(const json& v, const std::string& key) {
    if (!v.is_number()) arg_type_error(v, key, "f64");
    return v.get<T>();
  }
};

template <>
struct ArgTraits<json> {
  static json take(const json& v, const std::string&) { return v; }
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct ArgTraits<std::vector<T>> {
  static std::vector<T> take(const json& v, const std::string& key) {
    if (!v.is_array()) arg_type_error(v, key, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if constexpr (std::is_same_v<T, uint8_t>) {
        out.push_back(ArgTraits<uint8_t>::take(e, key));
      } else {
        out.push_back(ArgTraits<T>::take(e, key));
      }
    }
    return out;
  }
};

// Records: any type with an nlohmann from_json; the reader's message is the reason.
template <class T>
struct ArgTraits<T, std::enable_if_t<std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                                     !std::is_same_v<T, json> && !is_vector<T>::value>> {
  static T take(const json& v, const std::string& key) {
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      throw ArgError{key, e.what()};
    }
  }
};

}  // namespace fc::app
