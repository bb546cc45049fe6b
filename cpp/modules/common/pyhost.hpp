// Shared by every extension module of the package; include it first.
//
// The modules behave like Python modules written by hand: functions look up
// the module's own names at call time (so a caller may rebind them), records
// are the interpreter's data classes, and comparisons that SQLAlchemy turns
// into SQL expressions stay Python objects. This header holds the few
// primitives that make that easy to do right from C++.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/interrupt.hpp"

#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

// Defines an extension module like PYBIND11_MODULE, except that an error
// raised while the body runs (a failing import, above all) reaches the
// importer as itself, not wrapped in ImportError("initialization failed").
// Written on the interpreter's module API and pybind11's public types only,
// so it builds with every pybind11 the package admits.
#define VANTOR_MODULE(name, variable)                                                                 \
    static void vantor_module_body_##name(::pybind11::module_ &);                                    \
    PyMODINIT_FUNC PyInit_##name() {                                                                  \
        return ::vantor::ModuleLoad<&vantor_module_body_##name>::definition(#name);                   \
    }                                                                                                 \
    void vantor_module_body_##name(::pybind11::module_ &variable)

namespace vantor {

// `object.name`, read now. Each distinct name text is made into an interned
// str once, so a lookup on a hot path neither builds nor hashes a new str;
// the table is keyed by the text itself, so a name built at run time finds
// its own entry. The GIL guards the table.
inline py::object attr(py::handle object, const char *name) {
    static auto *interned = new std::unordered_map<std::string_view, PyObject *>();
    const std::string_view text(name);
    auto found = interned->find(text);
    if (found == interned->end()) {
        PyObject *key = PyUnicode_InternFromString(name);
        if (key == nullptr) throw py::error_already_set();
        // The key views the str's own UTF-8, which lives as long as the str: for good.
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (utf8 == nullptr) {
            Py_DECREF(key);
            throw py::error_already_set();
        }
        found = interned->emplace(std::string_view(utf8, static_cast<std::size_t>(size)), key).first;
    }
    PyObject *value = PyObject_GetAttr(object.ptr(), found->second);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The module object a function reads its names from at call time. Each
// extension module owns one instance; the module lives as long as the
// interpreter, so the reference is kept for good.
class ModuleHandle {
public:
    void bind(py::module_ module) {
        module_ = module.ptr();
        Py_INCREF(module_);
    }

    // Current binding of `name` in the module, as a caller may have rebound
    // it: the one way a function reads a module name at call time.
    py::object attr(const char *name) const { return vantor::attr(module_, name); }

    py::handle module() const { return module_; }

    // Remembers the object now bound to `name` as the module's own, so that
    // a fast native path can be taken while nobody has replaced it.
    void remember_own(const char *name) { own_[name] = attr(name).release().ptr(); }

    bool is_own(const char *name, py::handle current) const {
        auto it = own_.find(name);
        return it != own_.end() && it->second == current.ptr();
    }

    // True while `name` is still bound to the module's own object.
    bool still_own(const char *name) const { return is_own(name, attr(name)); }

private:
    PyObject *module_ = nullptr;
    std::unordered_map<std::string, PyObject *> own_;
};

// The module object of the extension module being built: every module is
// a shared library of its own, so each gets its own handle (hidden, so that
// the loader never merges the handles of two modules into one).
__attribute__((visibility("hidden"))) inline ModuleHandle &self() {
    static ModuleHandle handle;
    return handle;
}

// Defines a module function and remembers it as the module's own.
template <typename Func, typename... Extra>
void def_own(py::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    m.def(name, std::forward<Func>(f), extra...);
    self().remember_own(name);
}

// The load of one extension module (multi-phase initialisation). The body
// runs with self() bound to the module, once per process, as pybind11's own
// modules do: an import after the module was dropped from sys.modules gets
// the loaded module back, since the functions it defined look their names up
// in that module. A body that fails leaves nothing behind, so a later import
// runs it again.
template <void (*Body)(py::module_ &)>
class ModuleLoad {
public:
    static PyObject *definition(const char *name) {
        static PyModuleDef_Slot slots[] = {
            {Py_mod_create, reinterpret_cast<void *>(&create)},
            {Py_mod_exec, reinterpret_cast<void *>(&exec)},
#ifdef Py_mod_multiple_interpreters
            // The modules keep their state in statics, shared by every interpreter.
            {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
            {0, nullptr},
        };
        static PyModuleDef module_definition{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots,
                                             nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&module_definition);
    }

private:
    static PyObject *create(PyObject *spec, PyModuleDef *) {
        if (loaded_ != nullptr) return Py_NewRef(loaded_);
        PyObject *name = PyObject_GetAttrString(spec, "name");
        if (name == nullptr) return nullptr;
        PyObject *module = PyModule_NewObject(name);
        Py_DECREF(name);
        return module;
    }

    static int exec(PyObject *module) {
        // The importer executes a module it got back from create once more.
        if (module == loaded_) return 0;
        try {
            auto variable = py::reinterpret_borrow<py::module_>(module);
            self().bind(variable);
            Body(variable);
        } catch (py::error_already_set &error) {
            error.restore();
            return -1;
        } catch (const std::exception &error) {
            PyErr_SetString(PyExc_ImportError, error.what());
            return -1;
        }
        loaded_ = Py_NewRef(module);
        return 0;
    }

    static inline PyObject *loaded_ = nullptr;
};

// --- Python semantics -----------------------------------------------------

inline bool is_none(py::handle value) { return value.is_none(); }

// The interpreter's truth test; errors from __bool__ propagate.
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `value in container`, with the interpreter's errors.
inline bool contains(py::handle container, py::handle value) {
    const int found = PySequence_Contains(container.ptr(), value.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// Rich comparison that keeps the result object: on SQLAlchemy columns this is
// the SQL expression, never a C++ bool.
inline py::object compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
inline py::object op_eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline py::object op_ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline py::object op_lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline py::object op_le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
inline py::object op_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
inline py::object op_ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

// `a == b` tested for truth, as an `if a == b:` would.
inline bool equal(py::handle a, py::handle b) { return truthy(op_eq(a, b)); }

// Whether a raised Python error is an instance of `type` (a class object).
inline bool error_is(const py::error_already_set &error, py::handle type) {
    return PyErr_GivenExceptionMatches(error.type().ptr(), type.ptr()) != 0;
}

// Errors of the ordinary family (Exception); KeyboardInterrupt, SystemExit
// and other BaseException-only errors are never absorbed.
inline bool is_ordinary_error(const py::error_already_set &error) {
    return error.matches(PyExc_Exception);
}

// Reports progress with ONE argument, the pair (done, total).
inline void report_pair(py::handle progress, Py_ssize_t done, Py_ssize_t total) {
    if (progress.is_none()) return;
    progress(py::make_tuple(done, total));
}

// `int(value)` with the interpreter's conversion rules and errors.
inline py::object to_int(py::handle value) {
    PyObject *result = PyNumber_Long(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// --- Interruption -----------------------------------------------------------

// Raises a pending signal's error (KeyboardInterrupt for Ctrl-C) now. For
// loops that hold the GIL but run no Python code, where the interpreter
// would not look by itself.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The StopToken of a kernel that runs without the GIL: at most every 20 ms
// it takes the GIL for a moment to see whether a signal handler raised.
class SignalWatch {
public:
    core::StopToken token() { return core::StopToken(&SignalWatch::poll, this); }

    // Raises what stopped the kernel; call with the GIL held.
    [[noreturn]] void raise() {
        if (error_) throw *error_;
        throw py::error_already_set();
    }

private:
    static bool poll(void *context) {
        auto *watch = static_cast<SignalWatch *>(context);
        const auto now = std::chrono::steady_clock::now();
        if (now - watch->last_ < std::chrono::milliseconds(20)) return false;
        watch->last_ = now;
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() == 0) return false;
        watch->error_ = std::make_unique<py::error_already_set>();
        return true;
    }

    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::unique_ptr<py::error_already_set> error_;
};

// Runs `kernel(token)` with the GIL released; a Ctrl-C while it runs stops
// it at its next check and is raised here, with the GIL held again.
template <typename Kernel>
auto without_gil(Kernel &&kernel) -> decltype(kernel(std::declval<core::StopToken>())) {
    SignalWatch watch;
    try {
        py::gil_scoped_release unlocked;
        return kernel(watch.token());
    } catch (const core::Interrupted &) {
        watch.raise();
    }
}

// --- Clean-up that nothing skips ----------------------------------------------

// The first error of a piece of work and of the clean-up after it, of any
// kind: a Python error, an interrupt, or a C++ exception that is no Python
// error (std::bad_alloc, std::system_error). Every clean-up step runs
// whatever failed before it, and no error met on the way is dropped unless
// an earlier one wins: clean-up that must not be skipped is written out on
// the success and the failure path alike, never left to a destructor, which
// could neither raise what it meets nor let it through.
class FirstError {
public:
    // Runs the work itself.
    template <typename Work>
    void run(Work &&work) noexcept {
        try {
            work();
        } catch (...) {
            keep(std::current_exception());
        }
    }

    // Runs one clean-up step to its end: a step that an interrupt (an error
    // outside the ordinary family, raised by a signal handler) stopped on
    // the way is run again, a few times at most, so that a burst of Ctrl-C
    // cannot leave it half done. Steps must bear being run again.
    template <typename Step>
    void clean(Step &&step) noexcept {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            try {
                step();
                return;
            } catch (py::error_already_set &error) {
                keep(std::current_exception());
                if (is_ordinary_error(error)) return;
            } catch (...) {
                keep(std::current_exception());
                return;
            }
        }
    }

    bool failed() const noexcept { return static_cast<bool>(first_); }

    // Whether the first error is of the ordinary family; a C++ exception
    // counts as one, as it reaches Python as an ordinary error.
    bool failed_ordinarily() const {
        if (!first_) return false;
        try {
            std::rethrow_exception(first_);
        } catch (py::error_already_set &error) {
            return is_ordinary_error(error);
        } catch (...) {
            return true;
        }
    }

    // Raises the first error, if any.
    void finish() {
        if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
    }

private:
    static constexpr int kAttempts = 4;

    void keep(std::exception_ptr error) noexcept {
        if (!first_) first_ = std::move(error);
    }

    std::exception_ptr first_;
};

// Runs `work`, then `cleanup` on every path; raises the first error of the
// two, else returns what `work` returned.
template <typename Work, typename Cleanup>
auto then_always(Work &&work, Cleanup &&cleanup) -> decltype(work()) {
    using Result = decltype(work());
    FirstError errors;
    if constexpr (std::is_void_v<Result>) {
        errors.run(work);
        errors.clean(cleanup);
        errors.finish();
    } else {
        std::optional<Result> result;
        errors.run([&] { result.emplace(work()); });
        errors.clean(cleanup);
        errors.finish();
        return std::move(*result);
    }
}

// `with closing(target): work()`, for any error of `work`.
template <typename Work>
auto closing(py::handle target, Work &&work) -> decltype(work()) {
    return then_always(std::forward<Work>(work), [&] { target.attr("close")(); });
}

// --- Records --------------------------------------------------------------

struct RecordField {
    const char *name;
    py::object type;     // annotation
    py::object default_; // a default value, or an unset handle for none
};

// A data class made at load, exactly as `@dataclass` would make it: fields
// in order, generated __init__/__repr__/__eq__ (so unhashable unless frozen).
// `namespace_` adds methods and properties.
inline py::object make_record(py::handle module, const char *name, const std::vector<RecordField> &fields,
                              bool frozen = false, py::dict namespace_ = py::dict()) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::list specs;
    for (const RecordField &f : fields) {
        if (f.default_) {
            specs.append(py::make_tuple(f.name, f.type, field(py::arg("default") = f.default_)));
        } else {
            specs.append(py::make_tuple(f.name, f.type));
        }
    }
    py::object cls = dataclasses.attr("make_dataclass")(name, specs, py::arg("namespace") = namespace_,
                                                        py::arg("frozen") = frozen);
    cls.attr("__module__") = module.attr("__name__");
    cls.attr("__qualname__") = name;
    return cls;
}

// A record of counters: int fields with default 0, annotated `annotation`.
inline py::object make_counter_record(py::handle module, const char *name, std::initializer_list<const char *> fields,
                                      py::object annotation) {
    std::vector<RecordField> spec;
    for (const char *field : fields) spec.push_back({field, annotation, py::int_(0)});
    return make_record(module, name, spec);
}

// `from <module> import <name>`, with the interpreter's ImportError (text,
// name and path) when the module has no such name.
inline py::object from_import(const char *module, const char *name) {
    py::module_ source = py::module_::import(module);
    PyObject *value = PyObject_GetAttrString(source.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object package = py::reinterpret_steal<py::object>(PyObject_GetAttrString(source.ptr(), "__name__"));
    if (package && PyUnicode_Check(package.ptr())) {
        // A submodule that is being imported is only in sys.modules yet.
        PyObject *submodule = PyImport_GetModule(py::str(py::str(package).cast<std::string>() + "." + name).ptr());
        if (submodule != nullptr) return py::reinterpret_steal<py::object>(submodule);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        PyErr_Clear();
        package = py::object();
    }
    py::object shown = package ? package : py::str("<unknown module name>");
    py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(source.ptr()));
    py::object message;
    if (path && PyUnicode_Check(path.ptr())) {
        message = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("cannot import name %R from %R (%S)", py::str(name).ptr(), shown.ptr(), path.ptr()));
    } else {
        PyErr_Clear();
        path = py::object();
        message = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", py::str(name).ptr(), shown.ptr()));
    }
    if (!message) throw py::error_already_set();
    PyErr_SetImportError(message.ptr(), package.ptr(), path.ptr());
    throw py::error_already_set();
}

// How a module imports at load, in the order given:
// `import <name>` for each name, bound under its own name;
inline void import_modules(py::module_ &m, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = py::module_::import(name);
}
// the modules `<package>.<name>` themselves, each bound as `name`;
inline void import_submodules(py::module_ &m, const char *package, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = py::module_::import((std::string(package) + "." + name).c_str());
}
// `from <module> import <names...>`.
inline void import_names(py::module_ &m, const char *from, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = from_import(from, name);
}

} // namespace vantor
