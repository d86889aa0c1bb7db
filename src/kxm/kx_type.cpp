/*
 * Defines the Python class kxm.KX, whose instances each hold a kxclib::Identity and a borrow
 * counter. The constructor lays its call out in vectorcall form, binds it against the
 * constructor's catalogue entry, fills the uid from the stored ticket for port and user, and only
 * then allocates the instance. Each catalogue method is reached through a trampoline fixed to its
 * catalogue index, and all of them run through run_method. run_method takes a shared or exclusive
 * borrow, binds keyword arguments, runs the handler with the cyclic collector held off, and may
 * return freed memory afterwards. The attribute setters take an exclusive borrow, so a set fails
 * while any method call holds the instance.
 */
#include "kxm/kx_type.h"

#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kxclib/session.h"
#include "kxm/binder.h"
#include "kxm/catalogue.h"
#include "kxlib/network.h"
#include "kxlib/platform/platform.h"

namespace kxm {

// Replies at least this large are followed by handing free memory back.
constexpr std::size_t large_reply = 8u << 20;
namespace {

// Value of borrow while one call holds the instance exclusively; shared borrows count up from 0,
// so -1 never collides with a count.
constexpr long exclusive_mark = -1;

// Instance layout. id is a C++ object, so make_instance constructs it in place and kx_dealloc
// destroys it by hand; the Python allocator runs no C++ constructors or destructors.
struct KXObject {
    PyObject_HEAD
    kxclib::Identity id;
    long borrow;  // 0 free, > 0 shared borrows, -1 borrowed exclusively
};

// Set by create_kx_type. new_with_default builds instances of this type because a METH_STATIC
// method receives no type argument.
PyTypeObject* kx_type = nullptr;

KXObject* as_kx(PyObject* self) { return reinterpret_cast<KXObject*>(self); }

// Holds a borrow of the instance for one call; released on every path.
class BorrowGuard {
public:
    // Exclusive needs the counter at 0, while shared fails only against exclusive, so shared
    // borrows stack: two shared calls leave borrow at 2, and an exclusive request then fails with
    // "Already borrowed". On refusal a RuntimeError is set and held_ stays false, so callers must
    // test the guard and the destructor undoes nothing.
    BorrowGuard(KXObject* obj, Borrow kind) : obj_(obj), kind_(kind) {
        if (kind == Borrow::Exclusive) {
            if (obj->borrow != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return;
            }
            obj->borrow = exclusive_mark;
        } else {
            if (obj->borrow == exclusive_mark) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return;
            }
            ++obj->borrow;
        }
        held_ = true;
    }
    // Exclusive release can reset to 0 because exclusive was granted only when the counter was 0.
    ~BorrowGuard() {
        if (!held_) return;
        if (kind_ == Borrow::Exclusive) obj_->borrow = 0;
        else --obj_->borrow;
    }
    // A copy's destructor would release the same borrow a second time.
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    explicit operator bool() const { return held_; }

private:
    KXObject* obj_;
    Borrow kind_;
    bool held_ = false;
};

// Allocation goes through the type's tp_alloc slot; if that slot is missing, PyErr_NoMemory sets
// MemoryError and returns null. The identity is moved into the new object.
PyObject* make_instance(PyTypeObject* type, kxclib::Identity id) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc ? alloc(type, 0) : PyErr_NoMemory();
    if (!self) return nullptr;
    auto* obj = as_kx(self);
    new (&obj->id) kxclib::Identity(std::move(id));
    obj->borrow = 0;
    return self;
}

// id is destroyed before its memory is freed, and the reference to the heap type that its
// instances hold is dropped last.
void kx_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_kx(self)->id.~Identity();
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// Keyword values follow the positional ones in kwnames order, so KX("p", user="u") gives values
// ["p", "u"], nargs 1 and kwnames ("user",).
PyObject* kx_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Lay the call out as a vectorcall so that one binder serves everything.
    std::vector<PyObject*> values;
    Py_ssize_t nargs = PyTuple_Size(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GetItem(args, i));
    PyRef kwnames;
    if (kwargs && PyDict_Size(kwargs) > 0) {
        kwnames = PyRef(PyTuple_New(PyDict_Size(kwargs)));
        if (!kwnames) return nullptr;
        PyObject *key, *value;
        Py_ssize_t pos = 0, k = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyDict_Next hands out borrowed keys and PyTuple_SetItem steals a reference, hence
            // the incref.
            Py_INCREF(key);
            if (PyTuple_SetItem(kwnames.get(), k++, key) != 0) return nullptr;
            values.push_back(value);
        }
    }
    Args a;
    if (!bind_args(constructor(), "KX.__new__()", values.data(), nargs, kwnames.get(), a)) return nullptr;
    // The uid is filled in below from the stored ticket for this port and user.
    kxclib::Identity id{a.text("port"), a.text("user"), a.text("workspace"), a.text("password"), ""};
    // If the ticket lookup fails, its error is raised and no instance is allocated.
    return guarded([&]() -> PyObject* {
        auto uid = kxclib::stored_ticket(id.port, id.user);
        if (!uid) return raise(uid.error());
        id.uid = std::move(*uid);
        return make_instance(type, std::move(id));
    });
}

// Attribute access for port, user and workspace.
std::string kxclib::Identity::*field_of(void* closure) {
    // The closures 0, 1 and 2 come from getset; any other value selects workspace.
    switch (reinterpret_cast<std::intptr_t>(closure)) {
        case 0: return &kxclib::Identity::port;
        case 1: return &kxclib::Identity::user;
        default: return &kxclib::Identity::workspace;
    }
}

PyObject* get_field(PyObject* self, void* closure) { return py_str(as_kx(self)->id.*field_of(closure)); }

// The value is converted before the field is touched, so a non-str value leaves the field
// unchanged.
int set_field(PyObject* self, PyObject* value, void* closure) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    BorrowGuard guard(as_kx(self), Borrow::Exclusive);
    if (!guard) return -1;
    std::string text;
    if (!convert_text(value, text)) return -1;
    as_kx(self)->id.*field_of(closure) = std::move(text);
    return 0;
}

// Each closure carries the index that field_of turns into a member pointer.
PyGetSetDef getset[] = {
    {"port", get_field, set_field, "", reinterpret_cast<void*>(0)},
    {"user", get_field, set_field, "", reinterpret_cast<void*>(1)},
    {"workspace", get_field, set_field, "", reinterpret_cast<void*>(2)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The method frame shared by every KX method.
PyObject* run_method(const Method& method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    // The borrow is taken before binding. The NoArgs and Static forms skip binding and leave Args
    // empty. The guard releases on every return.
    auto* obj = as_kx(self);
    BorrowGuard guard(obj, method.borrow);
    if (!guard) return nullptr;
    Args a;
    if (method.form == Form::Keywords &&
        !bind_args(method, std::string("KX.") + method.name + "()", args, nargs, kwnames, a))
        return nullptr;
    // A large result is many new containers and none of them forms a cycle:
    // the cyclic collector is held back while they are built.
    const bool collector_was_on = PyGC_Disable() == 1;
    PyObject* result = guarded([&] { return method.handler(obj->id, a); });
    if (collector_was_on) PyGC_Enable();
    // A large reply leaves its text and records freed but held by the
    // allocator; give that memory back once the call is done.
    if (kxlib::take_largest_received() >= large_reply) kxlib::platform::release_free_memory();
    return result;
}

// A PyMethodDef function gets no per-entry data, so each trampoline carries its catalogue index as
// a template argument.
template <std::size_t I>
PyObject* keyword_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_method(catalogue()[I], self, args, nargs, kwnames);
}

template <std::size_t I> PyObject* noargs_method(PyObject* self, PyObject*) {
    return run_method(catalogue()[I], self, nullptr, 0, nullptr);
}

// Both arguments are ignored; the instance is built from the default identity, and that lookup's
// error is raised if it fails.
PyObject* new_with_default(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        auto id = kxclib::default_identity();
        if (!id) return raise(id.error());
        return make_instance(kx_type, std::move(*id));
    });
}

// One trampoline per table slot; the catalogue decides how many are used.
constexpr std::size_t method_slots = 64;

// The fold instantiates all 64 trampolines but adds an entry only for indices within the
// catalogue, in catalogue order: a 40-method catalogue gives 40 entries plus the sentinel.
// keyword_method is cast through void(*)() because its fastcall signature differs from
// PyCFunction.
template <std::size_t... I> std::vector<PyMethodDef> build_methods(std::index_sequence<I...>) {
    std::vector<PyMethodDef> defs;
    const auto& table = catalogue();
    auto add = [&](std::size_t i, PyCFunction keywords, PyCFunction noargs) {
        const Method& m = table[i];
        switch (m.form) {
            case Form::Static: defs.push_back({m.name, new_with_default, METH_NOARGS | METH_STATIC, m.doc}); break;
            case Form::NoArgs: defs.push_back({m.name, noargs, METH_NOARGS, m.doc}); break;
            case Form::Keywords: defs.push_back({m.name, keywords, METH_FASTCALL | METH_KEYWORDS, m.doc}); break;
        }
    };
    ((I < table.size()
          ? add(I, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyword_method<I>)), noargs_method<I>)
          : void()),
     ...);
    // The null entry ends the method table.
    defs.push_back({nullptr, nullptr, 0, nullptr});
    return defs;
}

}  // namespace

// The size check must come first, since build_methods covers only method_slots indices. methods is
// static because Py_tp_methods keeps pointing into it after this returns.
PyObject* create_kx_type(PyObject* module) {
    if (catalogue().size() > method_slots) {
        PyErr_SetString(PyExc_SystemError, "method catalogue larger than its trampolines");
        return nullptr;
    }
    static std::vector<PyMethodDef> methods = build_methods(std::make_index_sequence<method_slots>());
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(constructor().doc)},
        {Py_tp_new, reinterpret_cast<void*>(kx_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(kx_dealloc)},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    // basicsize is sizeof(KXObject), which leaves room for id and borrow after the object header.
    static PyType_Spec spec = {"kxm.KX", sizeof(KXObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    // kx_type is recorded only on success, for new_with_default.
    if (type) kx_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace kxm
