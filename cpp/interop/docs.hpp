// Help texts composed from shared blocks, in the numpydoc layout the modules
// use:
//
//     summary
//
//     body
//
//     Parameters
//     ----------
//     name : type
//         text
//
//     Returns
//     -------
//     type
//
// pybind11 keeps a function's help text as a pointer, so a composed text is
// handed over through `lasting`, which keeps it for the life of the process.
#pragma once

#include <string>

namespace corvel::interop {

// `text` kept for the life of the process; its characters.
const char* lasting(std::string text);

// Every non-empty line of `text` prefixed with `spaces` spaces.
std::string indented(const std::string& text, int spaces);

// A parameter entry: "name : type\n" then the text indented by four spaces
// and one line end ("name :" alone when `type` is empty; the text may hold
// parameter entries of its own).
std::string param(const std::string& name, const std::string& type, const std::string& text);

// A section: "title\n", a rule as long as the title in display columns, then
// the body.
std::string section(const std::string& title, const std::string& body);

}  // namespace corvel::interop
