// The pool's tasks of an execution context, and their end.
//
// A context hands its stored-factor fetches and its user-defined leaves to
// the class's shared pool.  The tasks of one context form its worker group
// (the context's `_workers`), so that the call it serves can end them before
// it returns or raises: `_stop_workers` keeps the tasks not yet begun from
// running, stops the reads of the running ones and waits until they have
// ended.  A worker left inside a store read by a call that was interrupted or
// failed would run on after it, and abort the process if the interpreter
// shut down before the read ended.
//
// A task's reads are stopped through the client's extra stoppable_reads
// (corvel.data_client): each task runs in such a block, whose stop interrupts
// the read under way and refuses the later ones.  With a client that lacks
// it, the running tasks are waited for as they are.  A user-defined leaf that
// computes without reading is waited for too.
#include "halvern.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace corvel::halvern {

using namespace corvel::interop;

namespace {

// The tasks of one context.  `stopped` and `running` are guarded by `mutex`,
// which is never held while waiting for the GIL: the tasks take it holding
// the GIL, briefly; _stop_workers waits on it with the GIL released.
struct WorkerGroup {
  std::mutex mutex;
  std::condition_variable ended;
  bool stopped = false;  // no task begins any more
  int running = 0;       // tasks begun and not ended
  py::list stops;        // the read stops of the running tasks (under the GIL)
};

using Group = std::shared_ptr<WorkerGroup>;

constexpr const char* kWorkersAttr = "_workers";

// The context's worker group: made on first use when `make`, else null when
// it has none (no task submitted).
Group workers_of(const py::object& self, bool make) {
  PyObject* held = PyObject_GetAttrString(self.ptr(), kWorkersAttr);
  if (held != nullptr) {
    py::object capsule = py::reinterpret_steal<py::object>(held);
    if (PyCapsule_CheckExact(capsule.ptr())) {
      return *static_cast<Group*>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
    }
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  if (!make) return nullptr;
  auto group = std::make_shared<WorkerGroup>();
  py::capsule capsule(new Group(group), [](void* p) { delete static_cast<Group*>(p); });
  self.attr(kWorkersAttr) = capsule;
  return group;
}

// The pool whose task this thread is running, if any (compared by identity,
// never dereferenced).  A task that submits work to its own pool and waits
// for it could wait forever: with every worker running such a task, the work
// they wait for stays queued behind them.  Work submitted from a worker of the
// pool therefore runs at once, on that worker.
thread_local PyObject* tls_running_pool = nullptr;

class RunningTaskOf {
 public:
  explicit RunningTaskOf(PyObject* pool) : previous_(tls_running_pool) { tls_running_pool = pool; }
  ~RunningTaskOf() { tls_running_pool = previous_; }
  RunningTaskOf(const RunningTaskOf&) = delete;
  RunningTaskOf& operator=(const RunningTaskOf&) = delete;

 private:
  PyObject* previous_;
};

// A task counted as running from construction to destruction, which wakes
// _stop_workers when it ends.
class Running {
 public:
  explicit Running(WorkerGroup& group) : group_(group) {}
  ~Running() {
    std::lock_guard<std::mutex> lock(group_.mutex);
    --group_.running;
    group_.ended.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  WorkerGroup& group_;
};

// The client's stoppable_reads block around a task, its stop listed in the
// group while the task runs; nothing when the client has no such extra.
class StoppableReads {
 public:
  explicit StoppableReads(WorkerGroup& group) : group_(group) {
    py::object extra = client_extra(global("brisol"), "stoppable_reads");
    if (extra.is_none()) return;
    py::object block = extra();
    stop_ = block.attr("__enter__")();
    block_ = block;
    group_.stops.append(stop_);
  }
  ~StoppableReads() {
    if (!block_) return;
    // Python's error indicator is clear here: a pending error travels in the
    // C++ exception (py::error_already_set) that may be unwinding.
    try {
      group_.stops.attr("remove")(stop_);
      block_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& err) {
      err.discard_as_unraisable(block_);
    }
  }
  StoppableReads(const StoppableReads&) = delete;
  StoppableReads& operator=(const StoppableReads&) = delete;

 private:
  WorkerGroup& group_;
  py::object block_, stop_;
};

// One task on a worker: nothing once the group is stopped; func(*args)
// otherwise, its reads stoppable.  An error that is no Exception (the
// KeyboardInterrupt of a stopped read, a SystemExit) is carried out in an
// _EscapedFromWorker: escaping, it would end the pool's worker thread and
// leave the task's result unset, and whoever waits for it waiting for ever.
py::object run_task(WorkerGroup& group, const py::object& pool, const py::object& func,
                    const py::args& args) {
  {
    std::lock_guard<std::mutex> lock(group.mutex);
    if (group.stopped) return py::none();
    ++group.running;
  }
  const Running running(group);
  const RunningTaskOf mark(pool.ptr());
  try {
    const StoppableReads reads(group);
    return func(*args);
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_Exception)) throw;
    py::object carrier = global("_EscapedFromWorker")(err.value());
    PyErr_SetObject(py::type::of(carrier).ptr(), carrier.ptr());
    throw py::error_already_set();
  }
}

// func(*args) run on the calling thread, as a finished result: its value, or
// the error it raised, given by get() as a pool's result would give it.
py::object run_inline(const py::object& func, const py::tuple& args) {
  py::object value;
  bool success = true;
  try {
    value = func(*args);
  } catch (py::error_already_set& err) {
    // A pool's worker keeps an Exception for get() and lets anything else
    // (KeyboardInterrupt, SystemExit) through.
    if (!err.matches(PyExc_Exception)) throw;
    value = err.value();
    success = false;
  }
  return global("_InlineResult")(py::bool_(success), value);
}

// How long _stop_workers waits before it stops the running tasks' reads
// again: from the first to the last, doubling.
constexpr std::chrono::milliseconds kFirstWait{2};
constexpr std::chrono::milliseconds kLongestWait{100};

}  // namespace

py::object apply_async(const py::object& self, const py::object& func, const py::tuple& args) {
  py::object pool = self.attr("pool");
  if (tls_running_pool == pool.ptr()) return run_inline(func, args);
  Group group = workers_of(self, true);
  py::cpp_function task([group, pool, func](const py::args& task_args) {
    return run_task(*group, pool, func, task_args);
  });
  return pool.attr("apply_async")(task, py::arg("args") = args);
}

bool in_pool_task() { return tls_running_pool != nullptr; }

void stop_workers(const py::object& self) {
  Group group = workers_of(self, false);
  if (!group) return;
  {
    std::lock_guard<std::mutex> lock(group->mutex);
    group->stopped = true;
    if (group->running == 0) return;
  }
  // An error met while waiting (a signal handler's KeyboardInterrupt, a
  // failing stop) is raised once every task has ended.
  std::optional<py::error_already_set> kept;
  auto keep = [&kept](py::error_already_set& err) {
    if (!kept) kept.emplace(std::move(err));
  };
  std::chrono::milliseconds wait = kFirstWait;
  for (;;) {
    // Every round stops the reads again: a read that was just beginning may
    // have missed the interrupt.
    for (py::handle stop : py::list(group->stops)) {
      try {
        stop.attr("stop")();
      } catch (py::error_already_set& err) {
        keep(err);
      }
    }
    bool done = false;
    {
      py::gil_scoped_release released;
      std::unique_lock<std::mutex> lock(group->mutex);
      done = group->ended.wait_for(lock, wait, [&group] { return group->running == 0; });
    }
    if (done) break;
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set err;
      keep(err);
    }
    wait = std::min(wait * 2, kLongestWait);
  }
  if (kept) throw *kept;
}

void stop_workers_quietly(const py::object& self) {
  try {
    stop_workers(self);
  } catch (py::error_already_set&) {
    // the error that ends the call is the one it reports
  }
}

py::object resolve(const py::object& pending) {
  try {
    return pending.attr("get")();
  } catch (py::error_already_set& err) {
    if (!err.matches(global("_EscapedFromWorker").ptr())) throw;
    py::object carried = err.value().attr("args")[py::int_(0)];
    PyErr_SetObject(py::type::of(carried).ptr(), carried.ptr());
    throw py::error_already_set();
  }
}

void define_worker_names(py::module_& m) {
  PyObject* escaped = PyErr_NewExceptionWithDoc(
      "corvel.engine_v2.halvern._EscapedFromWorker",
      "An error that is no Exception (KeyboardInterrupt, SystemExit), raised by a task on a "
      "worker of the pool, carried to the thread that waits for the task's result.",
      PyExc_Exception, nullptr);
  if (escaped == nullptr) throw py::error_already_set();
  m.attr("_EscapedFromWorker") = py::reinterpret_steal<py::object>(escaped);
  m.def("_in_pool_task", &in_pool_task);
  ClassBuilder(m, "_InlineResult", m.attr("AsyncResult"))
      .def(
          "__init__",
          [](py::object self, py::object success, py::object value) {
            self.attr("_success") = success;
            self.attr("_value") = value;
          },
          py::arg("self"), py::arg("success"), py::arg("value"))
      .def(
          "ready", [](py::object) { return true; }, py::arg("self"))
      .def(
          "successful", [](py::object self) { return self.attr("_success"); }, py::arg("self"))
      .def(
          "wait", [](py::object, py::object) { return py::none(); }, py::arg("self"),
          py::arg("timeout") = py::none())
      .def(
          "get",
          [](py::object self, py::object) -> py::object {
            py::object value = self.attr("_value");
            if (truthy(self.attr("_success"))) return value;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
            throw py::error_already_set();
          },
          py::arg("self"), py::arg("timeout") = py::none())
      .finish();
}

}  // namespace corvel::halvern
