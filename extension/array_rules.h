// The array checks of the module functions, driven by tables of rules.
//
// A binding describes every array it takes by one ArrayRule: name, element
// type, number of dimensions, and for each dimension a slot of the call's
// ArraySizes, which holds the sizes known before the walk (3, N, ...) and the
// named sizes the first array with such a dimension sets (n_qpts, ...).
// check_rules walks a table in order; its ArrayHost says which rules apply to
// the call and checks the values of an array once its rule has passed.
// A failed check sets a TypeError (not an array, wrong dtype) or ValueError
// (shape, layout, values) naming the array and returns false. Each module
// function keeps its own wording of the messages (ArrayWording). Call with the
// interpreter lock held. Include after numpy/arrayobject.h.
#ifndef QUORVEL_ARRAY_RULES_H
#define QUORVEL_ARRAY_RULES_H

#include <cstdint>

// The sizes a table's dimensions refer to, by slot. A size below 0 is not
// known: messages show its label. UNKNOWN is set by the first array that has
// such a dimension (later arrays must match it); ANY stays any size.
constexpr int MAX_SIZE_SLOTS = 16;
constexpr int64_t UNKNOWN = -1;
constexpr int64_t ANY = -2;
struct ArraySizes {
    int64_t value[MAX_SIZE_SLOTS];
    const char* label[MAX_SIZE_SLOTS];
};

struct ArrayRule {
    const char* name;  // as the messages name it
    int array;         // index of the array in the call's list of arrays
    int typenum;       // NPY_FLOAT64, NPY_INT32, NPY_INT64 or NPY_COMPLEX128
    int ndim;
    uint8_t shape[5];  // the size slot of each dimension
    uint8_t when;      // the binding's condition for the rule (ArrayHost::applies)
    bool output;       // must be writeable
    // A first dimension of 0 passes whatever the rest of the array (the array
    // is then not used); ArrayHost::passed hears whether it has rows.
    bool allow_empty;
    bool need_rows;     // a first dimension of 0 fails
    const char* note;   // appended to the expected shape in messages, or null
    // The expected shape a wrong number of dimensions is told, when it differs
    // from the shape with its note (null: that shape).
    const char* ndim_text;
};

// How a module function words and orders the checks of one array.
struct ArrayWording {
    // "must have dtype float64 in native byte order" for any dtype mismatch,
    // not only for a swapped byte order.
    bool always_native_order;
    // The number of dimensions is checked before the layout, the sizes after
    // the layout and writeability; otherwise the whole shape before the layout.
    bool sizes_after_layout;
    // "must be C-contiguous and aligned" as one check and message.
    bool joint_layout;
};

// The binding's part of a walk.
class ArrayHost {
public:
    // Whether the rule applies to this call: 1 yes, 0 no, -1 when a check of
    // the arguments made here failed (exception set).
    virtual int applies(const ArrayRule& rule) = 0;
    // After the rule passed: has_rows is false for an allowed empty array.
    // Returns false with an exception set when the array's values are refused.
    virtual bool passed(const ArrayRule& rule, PyObject* obj, bool has_rows) = 0;

protected:
    ~ArrayHost() = default;
};

// Checks the arrays of the rules that apply, in table order.
bool check_rules(const ArrayRule* rules, int n_rules, PyObject* const* arrays,
                 ArraySizes* sizes, const ArrayWording& wording, ArrayHost* host);

// Sets the ValueError "<name> must have shape <expected>, got (<shape>)".
bool shape_error(PyObject* obj, const char* name, const char* expected);

template <typename T>
const T* data_of(PyObject* obj) {
    return static_cast<const T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj)));
}

template <typename T>
T* mutable_data_of(PyObject* obj) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj)));
}

inline int64_t dim_of(PyObject* obj, int k) {
    return PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), k);
}

#endif  // QUORVEL_ARRAY_RULES_H
