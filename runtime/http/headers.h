// HTTP header fields with case-insensitive names, in the order they were
// added. Used for both request and response headers; not thread-safe (each
// request and each response has its own).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces all values of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace velmo::http
