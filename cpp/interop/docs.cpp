/*
 * Builds docstring text: indented blocks, parameter entries ("name : type" over an indented body)
 * and titles underlined with dashes. It also keeps strings alive for the rest of the process.
 */
#include "interop/docs.hpp"

#include <deque>
#include <mutex>

namespace corvel::interop {

const char* lasting(std::string text) {
  static std::mutex guard;
  // A deque keeps its existing elements in place on push_back, so every pointer returned stays
  // valid. The heap store is never freed, so it outlives static destructors.
  static std::deque<std::string>* store = new std::deque<std::string>();  // never destroyed
  std::lock_guard<std::mutex> lock(guard);
  store->push_back(std::move(text));
  return store->back().c_str();
}

std::string indented(const std::string& text, int spaces) {
  const std::string pad(static_cast<size_t>(spaces), ' ');
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines get no padding, and a trailing newline is kept: "a\n\nb" at 2 spaces gives "
    // a\n\n  b".
    if (end > start) out += pad;
    out.append(text, start, end - start);
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string param(const std::string& name, const std::string& type, const std::string& text) {
  std::string head = type.empty() ? name + " :" : name + " : " + type;
  std::string body = text;
  // One trailing newline is dropped so that the entry ends with exactly the one newline added
  // below.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return head + "\n" + indented(body, 4) + "\n";
}

std::string section(const std::string& title, const std::string& body) {
  return title + "\n" + std::string(title.size(), '-') + "\n" + body;
}

}  // namespace corvel::interop
