// Recursion through C++ functions that call back into Python.
//
// Factor trees are walked by C++ functions that reach each child through
// Python: a rolling node's `shift` reads its child's `shift` property, the
// evaluators call themselves through their module's functions, the formula
// reader evaluates a syntax tree node by node.  Python counts these levels
// against its recursion limit, but each level also costs C stack, which the
// limit does not measure: with a raised limit (sys.setrecursionlimit(10000))
// a deep or cyclic tree could overflow the thread's stack and kill the
// process.
//
// check_stack() at the top of each such function refuses to go deeper when
// the thread's stack is nearly used up, whatever the limit, with the
// RecursionError Python gives at its limit ("maximum recursion depth exceeded
// while ..."), which unwinds like any Python error.  The bounds of the stack
// are read once per thread (on Linux; elsewhere only Python's limit applies).
#pragma once

namespace corvel::interop {

// `where` completes the message, as in Python's own: " while reading shift".
void check_stack(const char* where);

}  // namespace corvel::interop
