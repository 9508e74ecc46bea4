// The extension module nnsim._nnsim: a thin binding over the simulation core.
// It converts types, releases the GIL while iterating and maps the core's
// error values to Python exceptions; the model's behaviour is all in model/.

#include "Answers.h"
#include "BatchRuns.h"
#include "BestAssignment.h"
#include "HeatColours.h"
#include "Iteration.h"
#include "ParameterCheck.h"
#include "ParameterFile.h"
#include "ParameterText.h"
#include "Parameters.h"
#include "RandomRequest.h"
#include "RequestFile.h"
#include "Simulation.h"
#include "Variation.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The noise seed of a new network, so that a script gives the same results
// each time it runs (nn-batch --seed 1).
constexpr std::uint32_t kDefaultSeed = 1;

// The largest noise seed: the generator's state is the seed.
constexpr auto kMaxNoiseSeed = std::numeric_limits<decltype(NoiseGenerator().State())>::max();

// The modes in the order Python sees them in SUMMATIONS. The module builds that tuple from this
// list, so a mode missing here would still parse by name but would not be offered.
constexpr Summation kSummations[] = {Summation::Ordered, Summation::Exact};

// Taking the map by reference to an array of exactly 256 entries keeps its length in the type. A
// plain pointer parameter would lose it, and std::end could not be used.
std::vector<std::uint32_t> MapEntries(const std::uint32_t (&map)[256])
{
    return std::vector<std::uint32_t>(std::begin(map), std::end(map));
}

// Looks the exception class up on the imported module at the time of raising, so the name must be
// one that PYBIND11_MODULE has set as an attribute, here ParameterError or RefusedError. Needs the
// GIL.
py::object Exception(const char *name)
{
    return py::module_::import("nnsim._nnsim").attr(name);
}

// The central way out for refusals: it sets Python's error indicator and throws error_already_set,
// which takes the error over and carries it through the C++ frames, so guards and saved settings
// unwind on the way. Needs the GIL. Because it does not return, callers put no return or break
// after it.
[[noreturn]] void Raise(PyObject *type, const std::string &message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Arguments are taken as Python objects and converted here, so that a wrong
// type is a TypeError naming the argument and the type it needs (pybind11's
// own refusal lists the whole signature). Values out of range are left to
// the checks that follow, which give their range.
std::string TypeNameOf(const py::handle &value)
{
    return py::str(py::type::of(value).attr("__name__"));
}

[[noreturn]] void RaiseArgumentType(const char *name, const char *needs, const py::handle &value)
{
    Raise(PyExc_TypeError, std::string(name) + " needs " + needs + ", not " + TypeNameOf(value));
}

// A whole number (int or any object with __index__, not bool), clamped to
// the C int range.
int WholeArgument(const py::handle &value, const char *name)
{
    // Python's bool is a subclass of int and has __index__, so without the first test True would
    // pass as the number 1.
    if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr()))
        RaiseArgumentType(name, "a whole number (int)", value);
    // PyNumber_Index gives a new reference, which reinterpret_steal takes over without counting it
    // again. The result is null when the object's own __index__ raised, and that exception is then
    // passed on unchanged.
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!whole)
        throw py::error_already_set();
    // With this call an int beyond 64 bits sets no exception: overflow becomes -1 or +1 by its
    // sign. Both ways of being too large thus end in the same clamping.
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow != 0)
        return overflow < 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    // Clamping instead of refusing lets the caller's range check speak. For example 5000000000
    // becomes 2147483647, which the check on the network's rows then refuses with the permitted
    // range. The explicit long long is needed because the value and the int limits would otherwise
    // deduce different types.
    return int(std::clamp<long long>(wide, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// True or False (NumPy's booleans too).
bool FlagArgument(const py::handle &value, const char *name)
{
    if (py::isinstance<py::bool_>(value))
        return value.cast<bool>();
    // NumPy's boolean is not a Python bool, so it is recognised by its type's module and name.
    // rfind with position 0 is a starts-with test, which accepts both "bool" and "bool_" as the
    // type's name.
    if (py::str(py::type::of(value).attr("__module__")).cast<std::string>() == "numpy"
        && TypeNameOf(value).rfind("bool", 0) == 0)
        return PyObject_IsTrue(value.ptr()) == 1;
    RaiseArgumentType(name, "True or False (bool)", value);
}

// A real number (float, int or any object with __float__ or __index__, not bool).
double RealArgument(const py::handle &value, const char *name)
{
    // The bool and str tests come first so that both get the message that names the argument. A
    // complex number passes PyNumber_Check and is refused one step later, by PyFloat_AsDouble's
    // own TypeError.
    if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value) || !PyNumber_Check(value.ptr()))
        RaiseArgumentType(name, "a number (float)", value);
    const double real = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a proper value and the mark of a failed conversion; only the error indicator
    // tells them apart. NaN and the infinities go through here and are left to later checks.
    if (real == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return real;
}

std::string TextArgument(const py::handle &value, const char *name)
{
    if (!py::isinstance<py::str>(value))
        RaiseArgumentType(name, "text (str)", value);
    return value.cast<std::string>();
}

// The type is tested before the cast so that a wrong argument is reported by its name. Anything
// with __fspath__ is accepted, which covers pathlib's paths.
std::filesystem::path PathArgument(const py::handle &value, const char *name)
{
    if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value)
        && !py::hasattr(value, "__fspath__"))
        RaiseArgumentType(name, "a path (str or os.PathLike)", value);
    return value.cast<std::filesystem::path>();
}

// OSError(errno, strerror, path): Python picks the subclass from errno
// (FileExistsError, PermissionError, ...).
[[noreturn]] void RaiseOsError(int error, const std::string &path)
{
    // Calling OSError with an errno as its first argument makes Python return the matching
    // subclass: EEXIST gives a FileExistsError instance. The error is therefore set below with the
    // type of the instance made, not with PyExc_OSError.
    py::object exception = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, std::strerror(error), path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// Follows a command with the GIL released: records the outputs and settled
// counts of every every-th iteration (by iteration number) and of the last
// when asked, into room reserved for the most the command can record (so
// the copy never grows the buffer, and the array handed to Python is this
// buffer itself), and on the main thread looks for a signal
// (Ctrl-C) after each iteration, asking the command to stop there so that
// the network keeps the iterations done. Other threads never take the GIL
// here: Python runs signal handlers on the main thread only.
class CommandObserver : public SimulationObserver {
public:
    // Constructed with the GIL held, before the command starts. `most` must be no less than the
    // number of planes the command will record, otherwise the buffer would grow by copying during
    // the run. The reservations may throw bad_alloc or length_error, which Command turns into a
    // MemoryError.
    CommandObserver(Simulation &simulation, bool record, bool watchSignals, int every = 1, std::size_t most = 0)
        : simulation_(simulation), record_(record), watchSignals_(watchSignals), every_(every)
    {
        // Without recording, outputs stays null. Record may therefore be called only when record_
        // is set, which both of its callers test first.
        if (!record_)
            return;
        const std::size_t plane = simulation.Record().OutPlane.size();
        iterations.reserve(most);
        settled.reserve(most);
        outputs = std::make_unique<std::vector<double>>();
        outputs->reserve(most * plane);
    }

    // An exception still held here was fetched but not handed back by RestoreInterrupt, for
    // instance because the command left another way. Its three references are owned by this
    // object, and dropping them needs the GIL, which may not be held at this point.
    ~CommandObserver()
    {
        if (pending_.type) {
            py::gil_scoped_acquire acquire;
            Py_XDECREF(pending_.type);
            Py_XDECREF(pending_.value);
            Py_XDECREF(pending_.traceback);
        }
    }

    // Called by the simulation while the GIL is released: nothing outside the block that acquires
    // it may touch a Python object. Recording uses plain C++ vectors for that reason, and they
    // become arrays after the command.
    void IterationDone(const IterationReport &report) override
    {
        // The number and settled count are remembered for every iteration, also those that are not
        // recorded, because Finish needs them for the last one. With every_ = 4 and iterations 1
        // to 10, this records 4 and 8, and Finish adds 10.
        if (record_) {
            lastIteration_ = report.iteration;
            lastSettled_ = std::int64_t(report.settled);
            if (report.iteration % every_ == 0)
                Record();
        }
        // After the last iteration no look is needed, since control returns to Python anyway. Once
        // an exception is held, further looks are skipped too, so that a second one cannot
        // overwrite the references of the first.
        if (watchSignals_ && !report.last && !pending_.type) {
            // Taking the GIL may wait for another Python thread's switch
            // interval: looked at every few milliseconds, not after every
            // iteration of a small network.
            const auto now = std::chrono::steady_clock::now();
            // Leaves the signal for a later iteration when the last look was under 10 ms ago. An
            // iteration that takes longer than that is followed by a look each time.
            if (now - lastLook_ < kSignalLookInterval)
                return;
            lastLook_ = now;
            py::gil_scoped_acquire acquire;
            // PyErr_CheckSignals runs the Python handlers now and returns non-zero when one of
            // them raised, as the default Ctrl-C handler does with KeyboardInterrupt. A handler
            // that returns normally lets the command go on.
            if (PyErr_CheckSignals() != 0) {
                // Moves the exception out of the interpreter's error indicator into pending_,
                // which now owns its references. The command can then end in order, and the
                // history can be built with Python calls, without an error being set meanwhile.
                PyErr_Fetch(&pending_.type, &pending_.value, &pending_.traceback);
                simulation_.RequestStop();
            }
        }
    }

    // The command's last iteration, when its number was not a multiple.
    void Finish()
    {
        // lastIteration_ stays 0 when no iteration was reported, as after a refusal, and then
        // there is nothing to add. The comparison with the last recorded number keeps an iteration
        // that was a multiple of every_ from appearing twice. Must run before the network iterates
        // again, because Record copies the output plane as it is now.
        if (record_ && lastIteration_ > 0 && (iterations.empty() || iterations.back() != lastIteration_))
            Record();
    }

    bool Recording() const { return record_; }
    bool Interrupted() const { return pending_.type != nullptr; }

    // The exception a signal handler raised, with `history` set on it; the
    // caller throws it.
    void RestoreInterrupt(const py::object &history)
    {
        // A fetched exception may still be a bare type with loose arguments. Normalising makes it
        // an instance, which is what the history attribute is set on.
        PyErr_NormalizeException(&pending_.type, &pending_.value, &pending_.traceback);
        if (pending_.value)
            PyObject_SetAttrString(pending_.value, "history", history.ptr());
        // A handler's exception may refuse the new attribute. That secondary error is dropped
        // here, so the interrupt itself still reaches the caller, without a history.
        PyErr_Clear();
        // PyErr_Restore takes over the three references. Clearing pending_ afterwards, without
        // releasing them, keeps the destructor from releasing them a second time.
        PyErr_Restore(pending_.type, pending_.value, pending_.traceback);
        pending_ = {};
    }

    // Parallel to settled and to the planes in outputs: entry k of each belongs to the same
    // recorded iteration. 64-bit entries match the arrays handed to Python.
    std::vector<std::int64_t> iterations;
    std::vector<std::int64_t> settled;
    // The recorded planes one after another, each row by row. It is held through a pointer so that
    // HistoryOf can pass the whole vector to a Python capsule without moving its data; after that
    // the pointer is null.
    std::unique_ptr<std::vector<double>> outputs;

private:
    void Record()
    {
        // All three containers grow together here and nowhere else, which keeps their entries
        // aligned. The reserved room makes each of these additions a plain copy.
        iterations.push_back(lastIteration_);
        settled.push_back(lastSettled_);
        const Plane &output = simulation_.Record().OutPlane;
        outputs->insert(outputs->end(), output.data(), output.data() + output.size());
    }

    // The three parts of a fetched Python exception as owned references; a null type means that
    // none is held.
    struct Pending {
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
    };

    static constexpr std::chrono::milliseconds kSignalLookInterval{10};

    Simulation &simulation_;
    bool record_;
    bool watchSignals_;
    int every_;
    // The last iteration reported to this observer, recorded or not; 0 until there is one.
    int lastIteration_ = 0;
    std::int64_t lastSettled_ = 0;
    Pending pending_;
    // Starting at the construction time rather than at zero means that the first look comes 10 ms
    // into the command. A command that ends sooner does not take the GIL from its observer at all.
    std::chrono::steady_clock::time_point lastLook_ = std::chrono::steady_clock::now();
};

// Needs the GIL, for the import on the first call. The main thread's identity is kept from then
// on, and later calls compare only the thread number.
bool OnMainThread()
{
    static const unsigned long mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == mainThread;
}

// Bytes of memory the system can still give without swapping: MemAvailable,
// or the free pages where the kernel does not say.
std::uint64_t AvailableMemory()
{
    if (std::FILE *file = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        // Reads line by line until one matches. The space in the format stands for any run of
        // blanks, so the padding before the number does not matter. A line with another label
        // converts nothing and gives 0.
        while (!found && std::fgets(line, sizeof line, file))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(file);
        if (found)
            return std::uint64_t(kib) * 1024;
    }
    // sysconf gives -1 for a value it does not know. In that case the largest 64-bit number is
    // returned, which makes the caller's comparison pass and leaves a real shortage to the
    // allocation itself.
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size)
                                 : std::numeric_limits<std::uint64_t>::max();
}

// What HistoryOf fills and Python reads. The first axis of the three arrays has one entry per
// recorded iteration, in the order they ran; the dict is a snapshot of the parameters taken when
// the history is built.
struct History {
    py::array_t<std::int64_t> iterations;
    py::array_t<double> outputs;
    py::array_t<std::int64_t> settled;
    py::dict parameters;
};

// Plain values copied out of the simulation at the end of Command, so a result kept in Python does
// not change when the network runs on. `iterations` counts from the network's start and `ran` only
// this command: after 10 iterations, a command of 5 more gives 15 and 5.
struct RunResult {
    int iterations = 0;   // the network's total so far
    bool converged = false;
    int ran = 0;          // iterations this command ran
    py::object history = py::none();
    // How the command ended and the answer the network gives after it.
    std::string outcome;
    std::size_t winners = 0;
    bool permutation = false;
    double requestSum = 0.0;
    // Empty when the answer has no iteration to name, which Python sees as None.
    std::optional<int> answerIteration;
    std::string assignment;
};

// Copies a vector into a new array of the given shape. The product of the shape must equal the
// number of values: the copy length comes from the vector and the room from the shape, and nothing
// here compares them.
template <typename T>
py::array_t<T> ArrayOf(const std::vector<T> &values, std::vector<py::ssize_t> shape)
{
    py::array_t<T> array(shape);
    // An empty vector may give a null data pointer, which memcpy must not be passed even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
    return array;
}

// What a refused change puts back: the 24 parameters, the request plane
// (which a changed request limit resets), the summation mode and the
// iteration limit.
class SavedSettings {
public:
    // Copies the settings before a change begins. The request plane is copied whole, 8 bytes a
    // value, so the snapshot of an 8 x 8 network holds 512 bytes of it and that of a 4096 x 4096
    // one 128 MiB.
    explicit SavedSettings(const Simulation &simulation)
        : parameters_(simulation.ParameterValues()),
          request_(simulation.Record().ReqPlane.data(),
                   simulation.Record().ReqPlane.data() + simulation.Record().ReqPlane.size()),
          summation_(simulation.SummationMode()), iterationLimit_(simulation.IterationLimit())
    {
    }

    // The parameters first: restoring a request limit resets the plane,
    // which is then written back.
    void Restore(Simulation &simulation) const
    {
        // Relies on ParameterValues giving the values in the order of kParameters, since entry k
        // is written back under the name of parameter k.
        for (std::size_t k = 0; k < kParameters.size(); ++k)
            simulation.SetParameter(kParameters[k].name, parameters_[k]);
        std::copy(request_.begin(), request_.end(), simulation.Record().ReqPlane.data());
        simulation.SetSummation(summation_);
        simulation.SetIterationLimit(iterationLimit_);
    }

private:
    // One value per entry of kParameters, integers held as doubles too; a 32-bit integer survives
    // that exactly.
    std::array<double, kParameters.size()> parameters_;
    std::vector<double> request_;
    Summation summation_;
    int iterationLimit_;
};

// The request file at path as nn-batch --request-file reads it, for a
// rows x cols network: a new array, or a ValueError with the reader's
// message, which names the file (and the line).
py::array_t<double> ReadRequest(const std::filesystem::path &path, int rows, int cols)
{
    // Tested before anything is allocated. WholeArgument may have clamped a huge number to the int
    // limits, and this is where such a size is turned away.
    if (rows < kMinNetworkSize || rows > kMaxToolNetworkSize || cols < kMinNetworkSize || cols > kMaxToolNetworkSize)
        Raise(PyExc_ValueError, "a network has " + std::to_string(kMinNetworkSize) + " to "
                                    + std::to_string(kMaxToolNetworkSize) + " rows and columns, not "
                                    + std::to_string(rows) + " x " + std::to_string(cols));
    // A scratch record that carries just the size and the request plane. The other four planes
    // stay empty, so reading a file costs one plane's memory and touches no network.
    NetworkRecord record;
    record.Rows = rows;
    record.Cols = cols;
    record.ReqPlane.Allocate(rows, cols);
    std::optional<std::string> error;
    {
        // Reading needs no Python object, so other threads may run meanwhile. The error text is
        // only stored inside the block; raising it has to wait until the GIL is held again.
        py::gil_scoped_release release;
        error = ReadRequestFile(path.string(), record);
    }
    if (error)
        Raise(PyExc_ValueError, *error);
    const ::Plane &plane = record.ReqPlane;
    return ArrayOf(std::vector<double>(plane.data(), plane.data() + plane.size()), {rows, cols});
}

// ------------------------------------------------------------ answers

using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;
using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// NumPy stores a boolean as one byte, 0 or 1, and the core's answer functions take bytes. The
// pointer borrows the array's data, so it is valid only while `won` lives.
const std::uint8_t *Bytes(const BoolArray &won)
{
    return reinterpret_cast<const std::uint8_t *>(won.data());
}

// The shape (rows, cols) of a plane of winners; any other is a ValueError.
std::pair<int, int> PlaneShape(const BoolArray &won)
{
    if (won.ndim() != 2)
        Raise(PyExc_ValueError, "a plane of winners has two dimensions, not " + std::to_string(won.ndim()));
    return {int(won.shape(0)), int(won.shape(1))};
}

py::array_t<bool> WinnersOf(const RealArray &output, double minV, double maxV)
{
    // The result takes over the output's shape whatever its number of dimensions: winners are
    // judged value by value, and the core sees one flat run of `count` values. Both arrays are
    // C-contiguous, so equal positions in the flat runs are equal indices.
    std::vector<py::ssize_t> shape(output.shape(), output.shape() + output.ndim());
    py::array_t<bool> won(shape);
    const std::size_t count = std::size_t(output.size());
    // The data pointers are fetched while the GIL is held; the block below then works on plain
    // memory without calling into Python.
    const double *values = output.data();
    std::uint8_t *bytes = reinterpret_cast<std::uint8_t *>(won.mutable_data());
    {
        py::gil_scoped_release release;
        FindWinners(values, count, minV, maxV, bytes);
    }
    return won;
}

bool PermutationOf(const BoolArray &won)
{
    const auto [rows, cols] = PlaneShape(won);
    return IsPermutation(Bytes(won), rows, cols);
}

double RequestSumOf(const RealArray &request, const BoolArray &won)
{
    // The number of dimensions is compared first, because std::equal reads as many entries of the
    // second shape as the first one has. Equal element counts would not do: shapes (2, 6) and (3,
    // 4) both hold 12 values but pair different neurons.
    if (request.ndim() != won.ndim() || !std::equal(request.shape(), request.shape() + request.ndim(), won.shape()))
        Raise(PyExc_ValueError, "the request values and the winners need the same shape");
    return RequestSum(request.data(), Bytes(won), std::size_t(won.size()));
}

std::string AssignmentOf(const BoolArray &won)
{
    const auto [rows, cols] = PlaneShape(won);
    return AssignmentText(Bytes(won), rows, cols);
}

// The request plane of the best assignment as (rows, cols); another shape
// is a ValueError.
std::pair<int, int> RequestShape(const RealArray &request)
{
    if (request.ndim() != 2)
        Raise(PyExc_ValueError, "a request plane has two dimensions, not " + std::to_string(request.ndim()));
    return {int(request.shape(0)), int(request.shape(1))};
}

// Large planes take long enough to let other threads run meanwhile; small
// ones would pay more for handing over the lock than for the solution.
constexpr py::ssize_t kSolveWithoutLock = 64 * 64;

// The best assignment's request values added in row-major order; None when
// the core cannot give it (a value that is not finite, or path costs that
// overflow), which the caller hands to SciPy.
py::object BestRequestSumOf(const RealArray &request)
{
    const auto [rows, cols] = RequestShape(request);
    std::optional<double> sum;
    // The limit is on the number of values, not on the sides: a 64 x 64 plane has 4096 and
    // releases the lock, a 60 x 60 one has 3600 and keeps it. The result is the same on both
    // paths.
    if (request.size() >= kSolveWithoutLock) {
        py::gil_scoped_release release;
        sum = BestRequestSum(request.data(), rows, cols);
    } else {
        sum = BestRequestSum(request.data(), rows, cols);
    }
    return sum ? py::object(py::float_(*sum)) : py::object(py::none());
}

// The best assignment's column of each row (-1 for a row without one); None
// as for BestRequestSumOf.
py::object BestAssignmentOf(const RealArray &request)
{
    const auto [rows, cols] = RequestShape(request);
    std::optional<std::vector<int>> columns;
    {
        py::gil_scoped_release release;
        columns = BestAssignment(request.data(), rows, cols);
    }
    if (!columns)
        return py::none();
    // The core's int columns are widened into a new 64-bit array with one entry per row. The copy
    // assumes that the core returns no more than `rows` entries.
    py::array_t<std::int64_t> out(rows);
    std::copy(columns->begin(), columns->end(), out.mutable_data());
    return out;
}

// The Python object's C++ side: one simulation and a flag that marks it busy. Methods that change
// the network take a Guard first, then convert and check their arguments, call the simulation and
// turn its error values into exceptions. Guards do not nest, so a guarded method must not call
// another one: that is why Set and SetMany share the unguarded Store.
class Network {
public:
    Network(int rows, int cols, const std::string &summation, const py::object &maxIterations)
    {
        // The core reports failures as text. The one text for missing memory is singled out as a
        // MemoryError; any other refusal, such as a size out of range, is a ValueError.
        if (auto error = simulation_.Allocate(rows, cols))
            Raise(*error == kNoMemoryText ? PyExc_MemoryError : PyExc_ValueError, *error);
        // Seeding follows the allocation. The two setters then each take and release the Guard in
        // turn, and a bad argument in either leaves the constructor by exception, so Python gets
        // no half-made network.
        simulation_.Seed(kDefaultSeed);
        SetSummationText(summation);
        SetMaxIterations(maxIterations);
    }

    int MaxIterations() const { return simulation_.IterationLimit(); }
    void SetMaxIterations(const py::object &limit)
    {
        Guard guard(*this);
        // Bool is tested separately because True is an int to Python and would otherwise set a
        // limit of 1.
        if (!py::isinstance<py::int_>(limit) || py::isinstance<py::bool_>(limit))
            RefuseLimit(limit);
        // An int beyond 64 bits gives -1 with an OverflowError set. That error is cleared so that
        // RefuseLimit can raise its own message with the permitted range. A real -1 sets no error
        // and fails the range test, ending in the same refusal.
        const long long value = PyLong_AsLongLong(limit.ptr());
        if (value == -1 && PyErr_Occurred())
            PyErr_Clear();
        else if (value >= kMinIterationLimit && value <= kMaxIterationLimit
                 && simulation_.SetIterationLimit(int(value)))
            return;
        RefuseLimit(limit);
    }

    [[noreturn]] static void RefuseLimit(const py::object &limit)
    {
        Raise(PyExc_ValueError, "max_iterations is a whole number from " + std::to_string(kMinIterationLimit) + " to "
                                    + std::to_string(kMaxIterationLimit) + ", not " + std::string(py::repr(limit)));
    }

    std::string SummationText() const { return SummationName(simulation_.SummationMode()); }
    void SetSummationText(const std::string &name)
    {
        Guard guard(*this);
        const auto summation = ParseSummation(name);
        // Here the parsed mode is still empty, so the simulation keeps the mode it had.
        if (!summation)
            Raise(PyExc_ValueError, std::string("summation must be '") + SummationName(Summation::Ordered)
                                        + "' or '" + SummationName(Summation::Exact) + "', not '" + name + "'");
        simulation_.SetSummation(*summation);
    }

    int Rows() const { return simulation_.Rows(); }
    int Cols() const { return simulation_.Cols(); }

    py::object Get(const ParameterInfo &info) const
    {
        const NetworkRecord &record = simulation_.Record();
        // The kind decides which of the two member pointers may be used, since the other one is
        // null. Going through a null member pointer would be undefined.
        if (info.kind == ParameterKind::Integer)
            return py::int_(record.*info.whole);
        return py::float_(record.*info.real);
    }

    void Set(const ParameterInfo &info, const py::handle &value)
    {
        Guard guard(*this);
        Store(info, value);
    }

    // All of them or none: a refused value restores what the earlier ones
    // changed, the request plane included.
    void SetMany(const py::kwargs &values)
    {
        Guard guard(*this);
        // First pass: every name is resolved before any value is stored, so an unknown name costs
        // no rollback. The handles are borrowed from the keyword dict, which lives until the call
        // ends.
        std::vector<std::pair<const ParameterInfo *, py::handle>> settings;
        for (const auto &[key, value] : values) {
            const std::string name = py::str(key);
            const ParameterInfo *info = FindParameter(name);
            if (!info)
                Raise(PyExc_TypeError, "unknown parameter '" + name + "'");
            settings.emplace_back(info, value);
        }
        // Second pass, in the order the keywords were given. For example, in set(nn_Beta=0.05,
        // op_Res=99) nn_Beta is stored first, op_Res is refused as above 16 bits, and nn_Beta then
        // gets its old value back.
        AllOrNone([&] {
            for (const auto &[info, value] : settings)
                Store(*info, value);
        });
    }

    py::dict Parameters() const
    {
        // Builds a new dict in the order of kParameters; changing it does not change the network.
        py::dict values;
        for (const ParameterInfo &info : kParameters)
            values[info.name] = Get(info);
        return values;
    }

    // Text with the field's strict conversion, or a Python number; anything
    // else is a TypeError, a refused value a ValueError with the core's text.
    // A value the parameter check refuses whatever the other parameters are
    // (CheckParameterValue) is refused here, with its range, rather than by
    // the next run.
    void Store(const ParameterInfo &info, const py::handle &value)
    {
        // Runs the check that needs no other parameter and raises its text. It is called before
        // SetParameter on each path below, so a value refused here has not reached the simulation.
        auto refuseOutright = [&](double number) {
            if (const std::optional<std::string> refusal = CheckParameterValue(info, number))
                Raise(PyExc_ValueError, *refusal);
        };
        ParameterChange change;
        const bool number = py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)
                            || PyNumber_Check(value.ptr());
        if (py::isinstance<py::str>(value)) {
            const std::string text = value.cast<std::string>();
            // The text is parsed into a scratch record first, only to learn its number for the
            // check. If the parsing fails, nothing is raised here: SetParameter meets the same
            // text next and its error is the one reported.
            NetworkRecord parsed;
            if (StoreParameter(parsed, info, text).empty())
                refuseOutright(info.kind == ParameterKind::Integer ? double(parsed.*info.whole) : parsed.*info.real);
            change = simulation_.SetParameter(info.name, text);
        } else if (py::isinstance<py::bool_>(value) || !number) {
            Raise(PyExc_TypeError, std::string(info.name) + " needs a number or its text, not "
                                       + std::string(py::str(py::type::of(value).attr("__name__"))));
        } else if (info.kind == ParameterKind::Integer && py::isinstance<py::int_>(value)) {
            // Whole Python numbers of any size: the core refuses those beyond 32 bits.
            const long long whole = PyLong_AsLongLong(value.ptr());
            // The int does not fit 64 bits. It is passed to the check as an infinity of its sign,
            // which lets the two resolutions answer with their range of 1 to 16 bits. For other
            // integer parameters the check has no objection to an infinity, and the 32-bit message
            // below is raised instead.
            if (whole == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                refuseOutright(py::int_(py::reinterpret_borrow<py::object>(value)) < py::int_(0)
                                   ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity());
                Raise(PyExc_ValueError, std::string(info.name) + " needs a whole number from -2147483648 to "
                                            "2147483647, not " + std::string(py::str(value)));
            }
            // Between 32 and 64 bits the number goes on as a double and meets the core's own range
            // check in SetParameter.
            refuseOutright(double(whole));
            change = simulation_.SetParameter(info.name, double(whole));
        } else {
            // Reached by numbers for decimal parameters and by non-int numbers for integer ones,
            // such as NumPy's scalars or a float. py::float_ converts through the object's own
            // conversion and throws the Python error if that fails.
            const double real = py::float_(py::reinterpret_borrow<py::object>(value));
            refuseOutright(real);
            change = simulation_.SetParameter(info.name, real);
        }
        if (!change.Ok())
            Raise(PyExc_ValueError, change.error);
    }

    // A view of one plane that keeps the network alive (base `self`).
    static py::array PlaneView(py::object self, ::Plane NetworkRecord::*member, bool writeable)
    {
        // The array points straight at the plane's storage, so reads show later iterations and
        // writes to the request plane take effect at once. The plane must not be reallocated while
        // a view exists, since the view would keep the old address.
        Network &network = self.cast<Network &>();
        ::Plane &plane = network.simulation_.Record().*member;
        const py::ssize_t cols = plane.cols();
        // The second list is the strides in bytes: one row further is cols * 8 bytes, one column
        // further 8. With 8 columns that is 64 and 8. Passing `self` as the base makes the array
        // hold a reference to the network.
        py::array_t<double> array({py::ssize_t(plane.rows()), cols},
                                  {cols * py::ssize_t(sizeof(double)), py::ssize_t(sizeof(double))}, plane.data(),
                                  self);
        // pybind11 marks an array over foreign memory as writable when its base is not itself an
        // array, so the flag has to be cleared for the planes that Python may only read.
        if (!writeable)
            py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return array;
    }

    // net.request = values: copied into the plane, broadcast by NumPy; not
    // while another thread iterates.
    static void SetRequest(py::object self, const py::object &values)
    {
        Guard guard(self.cast<Network &>());
        // Assigns through a view with view[...] = values, so NumPy does the conversion and
        // broadcasting, and raises its own error for a shape that does not fit. A single number
        // fills the whole plane.
        PlaneView(self, &NetworkRecord::ReqPlane, true).attr("__setitem__")(py::ellipsis(), values);
    }

    void Seed(const py::int_ &seed)
    {
        Guard guard(*this);
        // Negative ints and those beyond 64 bits both return the all-ones value with an error set.
        // The largest 64-bit number itself returns the same value without an error and is caught
        // by the second test, as it exceeds the 32-bit seed limit.
        const unsigned long long value = PyLong_AsUnsignedLongLong(seed.ptr());
        if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || value > kMaxNoiseSeed) {
            PyErr_Clear();
            Raise(PyExc_ValueError, "the seed is a whole number from 0 to " + std::to_string(kMaxNoiseSeed)
                                        + ", not " + std::string(py::repr(seed)));
        }
        simulation_.Seed(std::uint32_t(value));
    }

    int Threads() const { return simulation_.Threads(); }
    void SetThreads(const py::object &threads)
    {
        Guard guard(*this);
        // Short-circuiting matters: the cast runs only for a real int, and the simulation is asked
        // only then. SetThreads returning false is the refusal of a number it does not accept.
        if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)
            || !simulation_.SetThreads(threads.cast<int>()))
            Raise(PyExc_ValueError, "threads is 1 or 2, not " + std::string(py::repr(threads)));
    }

    void Triangle()
    {
        Guard guard(*this);
        simulation_.ApplyTestTriangle();
    }

    void Reset()
    {
        Guard guard(*this);
        // Resetting closes an open log file too, and that closing is the one failure reported
        // here.
        if (simulation_.Reset() == LogCloseResult::Failed)
            Raise(PyExc_OSError, kLogCloseFailedText);
    }

    std::optional<std::string> Check() const { return simulation_.Check(); }

    // Shared by iterate and run. In order: refuse a history that cannot fit, build the observers,
    // run with the GIL released, add the last iteration to the record, then turn the result into
    // an exception or a RunResult. The Guard is held throughout, so another thread calling a
    // guarded method meanwhile gets a RuntimeError. `count` matters only when untilConverged is
    // false.
    RunResult Command(bool untilConverged, int count, bool history, int every)
    {
        Guard guard(*this);
        // Must come before the divisions by `every` below and in the observer, where 0 would be
        // undefined.
        if (every < 1)
            Raise(PyExc_ValueError, "history_every needs a whole number of at least 1, not " + std::to_string(every));
        std::size_t most = 0;
        if (history) {
            // The most iterations the command can run, and the planes they record.
            const int first = simulation_.Iteration();
            const int limit = simulation_.IterationLimit();
            // The last iteration number the command can reach. Running to convergence from
            // iteration 1990 with a limit of 2000 gives at most 10 more, so 2000. A negative count
            // is taken as 0 for this estimate, and a network already at its limit gives 0 as well.
            const int last = first + std::clamp(untilConverged ? limit : count, 0, std::max(0, limit - first));
            // Counts the multiples of `every` in (first, last], plus one for a last iteration that
            // is no multiple. From 0 to 10 with every = 4 that is 2 - 0 + 1 = 3 (iterations 4, 8,
            // 10); from 5 to 8 it is 2 - 1 + 0 = 1 (iteration 8). It is an upper bound, as the
            // command may end sooner.
            most = std::size_t(last / every - first / every + (last % every != 0));
            const std::size_t plane = simulation_.Record().OutPlane.size();
            // Each record takes 8 bytes per output value and 16 for its iteration number and
            // settled count. An 8 x 8 network needs 64 * 8 + 16 = 528 bytes a record. The
            // arithmetic is in 64 bits to hold large networks with many records.
            const std::uint64_t bytes = std::uint64_t(most) * (std::uint64_t(plane) * 8 + 16);
            const std::uint64_t available = AvailableMemory();
            if (bytes > available)
                RefuseHistory(most, bytes, available);
        }
        // An optional lets the observer be built inside the try block and still live to the end of
        // the method; it can be neither copied nor moved out of it.
        std::optional<CommandObserver> made;
        try {
            // Passing the estimate first does not guarantee the allocation. reserve throws
            // bad_alloc when memory is refused and length_error when the size exceeds what a
            // vector can hold; both become the same MemoryError, with the available memory read
            // afresh.
            made.emplace(simulation_, history, OnMainThread(), every, most);
        } catch (const std::bad_alloc &) {
            RefuseHistory(most, std::uint64_t(most) * (std::uint64_t(simulation_.Record().OutPlane.size()) * 8 + 16),
                          AvailableMemory());
        } catch (const std::length_error &) {
            RefuseHistory(most, std::uint64_t(most) * (std::uint64_t(simulation_.Record().OutPlane.size()) * 8 + 16),
                          AvailableMemory());
        }
        CommandObserver &observer = *made;
        // The simulation takes one observer per command. That is the tracker of the winners, which
        // is given the command observer to go with it.
        AnswerObserver answers(simulation_, &observer);
        CommandResult result;
        {
            // Within this block no Python object may be used. The release object takes the GIL
            // back on leaving the block, also when an exception passes through.
            py::gil_scoped_release release;
            result = untilConverged ? simulation_.Run(&answers) : simulation_.Iterate(count, &answers);
        }
        observer.Finish();

        // A refusal is reported before anything else about the command. The cases that set the
        // error by hand do so because their exception classes live in the module and are fetched
        // by name; Raise does not return, so its case needs no break.
        switch (result.refusal) {
        case Refusal::None:
            break;
        case Refusal::Parameters:
            PyErr_SetString(Exception("ParameterError").ptr(), result.message.c_str());
            throw py::error_already_set();
        case Refusal::BadCount:
            Raise(PyExc_ValueError, result.message);
        case Refusal::LimitExceeded:
            PyErr_SetString(Exception("RefusedError").ptr(), result.message.c_str());
            throw py::error_already_set();
        case Refusal::Converged:
            // The window's text names its menu command; Python has reset().
            PyErr_SetString(Exception("RefusedError").ptr(),
                            "the network has been run and has converged: call reset() before run() again "
                            "(iterate() still runs single iterations)");
            throw py::error_already_set();
        }
        // What was recorded up to an error or an interrupt goes with it.
        if (observer.Interrupted()) {
            // The interrupt is still held in the observer, not in the interpreter, so the arrays
            // of the history can be made before it is restored. It takes precedence over an
            // arithmetic error of the same command. The iterations already done stay in the
            // network.
            observer.RestoreInterrupt(HistoryOf(observer));
            throw py::error_already_set();
        }
        // Comes before the log failure: when both happened, the arithmetic error is the one
        // raised, with the planes recorded so far attached to it.
        if (result.error != FpError::None)
            RaiseWithHistory(PyExc_FloatingPointError, result.message, HistoryOf(observer));
        if (result.logWriteFailed)
            Raise(PyExc_OSError, kLogWriteFailedText);

        // Reached when the command was neither refused nor interrupted and ended without an
        // arithmetic or log error. Stopping at the iteration limit without convergence is an
        // ordinary result and ends here too.
        RunResult done;
        done.iterations = simulation_.Iteration();
        done.converged = simulation_.Converged();
        done.ran = result.iterations;
        done.history = HistoryOf(observer);
        const AnswerTracker &tracker = answers.Tracker();
        // The answer is worked out once, from the winners the tracker already holds, and its
        // fields are copied below. The assignment text is moved out last, after which `answer` is
        // not used again.
        Answer answer = AnswerOf(tracker.CurrentWinners(), simulation_.Record());
        done.outcome = OutcomeName(tracker.Outcome(done.converged));
        done.winners = answer.winners;
        done.permutation = answer.permutation;
        done.requestSum = answer.requestSum;
        done.answerIteration = tracker.AnswerIteration();
        done.assignment = std::move(answer.assignment);
        return done;
    }

    // Takes the byte counts as arguments so that the message quotes the very numbers that were
    // compared.
    [[noreturn]] void RefuseHistory(std::size_t most, std::uint64_t bytes, std::uint64_t available) const
    {
        Raise(PyExc_MemoryError, "a history of " + std::to_string(most) + " output plane(s) of " + std::to_string(Rows())
                                     + " x " + std::to_string(Cols()) + " needs " + std::to_string(bytes) + " bytes, and "
                                     + std::to_string(available)
                                     + " are available: record fewer with history_every=k, or run without history");
    }

    // A History of what the observer recorded, or None when not recording;
    // the recorded planes are handed over, not copied (a copy would need
    // their memory twice), so this is called once per command.
    py::object HistoryOf(CommandObserver &observer) const
    {
        if (!observer.Recording())
            return py::none();
        const py::ssize_t k = py::ssize_t(observer.iterations.size());
        History h;
        // These two short vectors are copied. They are made before the large buffer is released,
        // so if either allocation fails the observer still owns that buffer and frees it.
        h.iterations = ArrayOf(observer.iterations, {k});
        h.settled = ArrayOf(observer.settled, {k});
        // Ownership passes from the observer to a capsule, whose destructor deletes the vector
        // when the last array using it is gone. The observer's pointer is null afterwards, so a
        // second call would have no planes to read.
        std::vector<double> *planes = observer.outputs.release();
        py::capsule owner(planes, [](void *p) { delete static_cast<std::vector<double> *>(p); });
        // Giving the capsule as base makes NumPy use the buffer in place. The shape matches its
        // contents because each record appended one entry to iterations and one whole plane to
        // outputs; with nothing recorded the first axis has length 0.
        h.outputs = py::array_t<double>({k, py::ssize_t(Rows()), py::ssize_t(Cols())}, planes->data(), owner);
        h.parameters = Parameters();
        return py::cast(std::move(h));
    }

    [[noreturn]] static void RaiseWithHistory(PyObject *type, const std::string &message, const py::object &history)
    {
        // The exception has to exist as an object before it is raised so that the history can be
        // attached to it. PyErr_SetString would leave no instance to set the attribute on.
        py::object exception = py::reinterpret_borrow<py::object>(type)(message);
        exception.attr("history") = history;
        PyErr_SetObject(type, exception.ptr());
        throw py::error_already_set();
    }

    void OpenLog(const std::string &path)
    {
        Guard guard(*this);
        // Tested first so that an open log is kept: the caller has to close it before starting
        // another.
        if (simulation_.LogOpen())
            Raise(PyExc_RuntimeError, "a log file is open already: close_log() first");
        const LogOpenResult result = simulation_.OpenLog(path);
        switch (result.status) {
        case LogOpenResult::Status::Opened:
            return;
        case LogOpenResult::Status::WriteFailed:
            // The file was created but its first lines could not be written. Closing it leaves the
            // network without an open log, so that a later open_log is not refused because of this
            // one.
            simulation_.CloseLog();
            Raise(PyExc_OSError, std::string(kLogWriteFailedText) + " (" + path + ")"
                                     + (result.error ? std::string(": ") + std::strerror(result.error) : std::string()));
        case LogOpenResult::Status::Exists:
        case LogOpenResult::Status::CreateFailed:
        case LogOpenResult::Status::NoFreeName:
            // errno's value picks the Python exception class. A result without an error number is
            // taken as an existing file and becomes a FileExistsError.
            RaiseOsError(result.error ? result.error : EEXIST, path);
        }
    }

    void CloseLog()
    {
        Guard guard(*this);
        if (simulation_.CloseLog() == LogCloseResult::Failed)
            Raise(PyExc_OSError, kLogCloseFailedText);
    }

    int Iteration() const { return simulation_.Iteration(); }
    bool Converged() const { return simulation_.Converged(); }
    bool LogOpen() const { return simulation_.LogOpen(); }

    // A parameter file as nn-batch reads it: its parameters (all or none),
    // then its summation mode, iteration limit and [variation] table where
    // it has them.
    void LoadParameters(const std::filesystem::path &path)
    {
        Guard guard(*this);
        const std::string name = path.string();
        // The file is opened once just to learn errno: a missing or unreadable file is then an
        // OSError of the fitting subclass, while faults in its contents are ValueErrors from the
        // reader below.
        if (std::FILE *probe = std::fopen(name.c_str(), "rb"))
            std::fclose(probe);
        else
            RaiseOsError(errno, name);
        ParameterFileContent file;
        if (const auto error = ReadParameterFile(name, file))
            Raise(PyExc_ValueError, *error);
        // Refused before anything is applied. The same condition guards set_variation, so a log
        // keeps one variation setting from start to end.
        if (file.hasVariation && simulation_.LogOpen())
            Raise(PyExc_RuntimeError, "the device variation cannot change while a log file is open: close_log() first");
        // The settings are assembled before the network is touched. Entries that the table does
        // not name keep the defaults of VariationSettings, not the network's present values.
        std::optional<VariationSettings> variation;
        if (file.hasVariation) {
            variation = VariationSettings{};
            for (const VariationEntry &entry : file.variation)
                SetVariationSetting(*variation, entry.name, entry.text);   // checked while reading
        }
        // The order inside matters. A refusal puts back the settings in SavedSettings, which do
        // not include the device variation, so that is changed last: nothing after it can raise
        // and leave it changed beside restored parameters.
        AllOrNone([&] {
            for (const ParameterSetting &setting : file.parameters) {
                // Settings are applied in file order and the first refusal ends the loop. The
                // stored line number lets the message point to the entry even though the reading
                // is over by then.
                const ParameterChange change = simulation_.SetParameter(setting.info->name, setting.text);
                if (!change.Ok())
                    Raise(PyExc_ValueError, "parameter file '" + name + "', line " + std::to_string(setting.line)
                                                + ": " + change.error);
            }
            if (file.summation)
                simulation_.SetSummation(*file.summation);
            if (file.maxIterations)
                simulation_.SetIterationLimit(*file.maxIterations);   // checked while reading
            if (variation)
                if (const auto error = simulation_.SetVariation(*variation))
                    Raise(PyExc_ValueError, "parameter file '" + name + "': " + *error);
        });
    }

    // The 24 values, the summation mode and the device variation as a new
    // parameter file (never overwriting one).
    void SaveParameters(const std::filesystem::path &path) const
    {
        const std::string name = path.string();
        std::optional<VariationSettings> variation;
        // The chip is null while variation is off. The optional then stays empty, which tells the
        // formatter that there are no settings to write.
        if (const ChipModel *chip = simulation_.Variation())
            variation = chip->chip().settings;
        const std::string text = FormatParameterFile(simulation_.Record(), simulation_.SummationMode(), variation,
                                                     simulation_.IterationLimit());
        struct stat status;
        // Asking first lets an existing file raise FileExistsError, as Python callers expect. The
        // text of any other failure comes from the writer and is raised as a plain OSError.
        if (::stat(name.c_str(), &status) == 0)
            RaiseOsError(EEXIST, name);
        if (const auto error = WriteNewParameterFile(name, text))
            Raise(PyExc_OSError, *error);
    }

    // Device variation: every part off (the defaults) turns it off.
    void SetVariation(double vcselGainSd, double spotSd, double detectorGainSd, double detectorOffsetSd,
                      std::optional<double> noiseSd, const py::int_ &seed)
    {
        Guard guard(*this);
        if (simulation_.LogOpen())
            Raise(PyExc_RuntimeError, "the device variation cannot change while a log file is open: close_log() first");
        // Filled by position, so this list must follow the field order of VariationSettings. The
        // seed is a placeholder 0 until the Python int has been checked below. An empty noiseSd
        // keeps the uniform input noise.
        VariationSettings settings{vcselGainSd, spotSd, detectorGainSd, detectorOffsetSd, noiseSd, 0};
        const unsigned long long value = PyLong_AsUnsignedLongLong(seed.ptr());
        if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || value > kMaxChipSeed) {
            PyErr_Clear();
            Raise(PyExc_ValueError, "the chip seed is a whole number from 0 to " + std::to_string(kMaxChipSeed)
                                        + ", not " + std::string(py::repr(seed)));
        }
        settings.seed = value;
        // Spot factors past their budget are memory refused, not a bad value.
        const bool overBudget = CheckChipSize(Rows(), Cols(), settings).has_value();
        // SetVariation returns one text for either kind of refusal. The size check made just
        // before decides which exception class carries it.
        if (auto error = simulation_.SetVariation(settings))
            Raise(overBudget ? PyExc_MemoryError : PyExc_ValueError, *error);
    }

    py::object Variation() const
    {
        const ChipModel *chip = simulation_.Variation();
        if (!chip)
            return py::none();
        // The keys are the argument names of set_variation, and VariationOf reads the same names,
        // so the dict can be passed back to either set_variation or run_many. noise_sd is None
        // when the uniform noise is in use.
        const VariationSettings &s = chip->chip().settings;
        py::dict values;
        values["vcsel_gain_sd"] = s.vcsel_gain_sd;
        values["spot_sd"] = s.spot_sd;
        values["detector_gain_sd"] = s.detector_gain_sd;
        values["detector_offset_sd"] = s.detector_offset_sd;
        values["noise_sd"] = s.noise_sd ? py::object(py::float_(*s.noise_sd)) : py::none();
        values["seed"] = py::int_(s.seed);
        return values;
    }

    // A read-only copy of one of the chip's factor arrays; without variation
    // the factors that leave the model untouched (gains 1, offsets 0).
    py::array Factors(std::vector<double> Chip::*member, double neutral, bool spots) const
    {
        std::vector<py::ssize_t> shape = {py::ssize_t(Rows()), py::ssize_t(Cols())};
        // A neuron has rows - 1 partners in its column and cols - 1 in its row, together rows +
        // cols - 2. In an 8 x 8 network that is 14 spots, so the array has the shape (8, 8, 14).
        if (spots)
            shape.push_back(py::ssize_t(Rows() + Cols() - 2));
        py::array_t<double> array;
        const ChipModel *chip = simulation_.Variation();
        // A chip may exist and still hold no values for this factor. An empty array is treated
        // like no chip and gives the neutral value throughout, so callers get the same shape in
        // every case.
        if (chip && !(chip->chip().*member).empty()) {
            array = ArrayOf(chip->chip().*member, shape);
        } else {
            array = py::array_t<double>(shape);
            std::fill(array.mutable_data(), array.mutable_data() + array.size(), neutral);
        }
        // The array is a copy, so writing to it could not reach the chip. With the flag cleared,
        // an attempt is an error in Python instead of a change without effect.
        py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return array;
    }

private:
    // Runs change, which raises to refuse; a refusal restores the settings
    // it had changed.
    template <typename Change>
    void AllOrNone(Change &&change)
    {
        // The snapshot has to be taken before the first change. It lives on this stack frame, so
        // the catch block can still use it.
        const SavedSettings before(simulation_);
        try {
            change();
        } catch (...) {
            // Restoring happens while the exception is in flight, which works because
            // error_already_set carries the Python error itself instead of leaving it in the
            // interpreter. The bare throw passes on the same exception.
            before.Restore(simulation_);
            throw;
        }
    }

    // While a command runs without the GIL, another thread must not change
    // the network under it.
    class Guard {
    public:
        // exchange sets the flag and tells whether it was set already in one step, so two threads
        // cannot both find the network free. When it raises, the constructor has not finished and
        // the destructor does not run, which leaves the flag set for the thread that owns it.
        explicit Guard(Network &network) : busy_(network.busy_)
        {
            if (busy_.exchange(true))
                Raise(PyExc_RuntimeError, "the network is iterating in another thread");
        }
        // Runs on each way out of the guarded method, exceptions included, so a refused argument
        // does not leave the network marked as busy.
        ~Guard() { busy_.store(false); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        std::atomic<bool> &busy_;
    };

    // Owns the planes that the array views point into; those views keep the enclosing Python
    // object, and so this member, alive.
    Simulation simulation_;
    // True while some guarded method runs. It is atomic because other threads may run Python code,
    // and so test it, while a command works without the GIL.
    std::atomic<bool> busy_{false};
};

// ---------------------------------------------------------------- run_many

// A run's value of an argument given once for all runs or as one per run.
py::handle PerRun(const py::object &argument, bool perRun, std::size_t k)
{
    // PyList_GET_ITEM tests neither the type nor the index and gives a borrowed reference. It
    // relies on RunList having made a real list of the right length, and on that list outliving
    // the handle.
    return perRun ? py::handle(PyList_GET_ITEM(argument.ptr(), py::ssize_t(k))) : py::handle(argument);
}

// A list of one entry per run, or nullopt when `argument` is one value for
// all (a dict, a text, None).
std::optional<py::list> RunList(const py::object &argument, std::size_t runs, const char *name)
{
    // Dicts and texts are iterable, so without this test a dict would be split into its keys and a
    // text into its letters. They stand for one value shared by all runs.
    if (argument.is_none() || py::isinstance<py::dict>(argument) || py::isinstance<py::str>(argument))
        return std::nullopt;
    // Converts a tuple or another iterable into a list. One entry per run is then required
    // exactly: three seeds with two entries is refused, not filled up.
    py::list list(argument);
    if (std::size_t(list.size()) != runs)
        Raise(PyExc_ValueError, std::string(name) + " needs one entry per seed (" + std::to_string(runs) + "), not "
                                    + std::to_string(list.size()));
    return list;
}

std::uint32_t NoiseSeed(const py::handle &seed)
{
    // bool is turned away by giving null, as a failed PyNumber_Index does. Clearing the error is
    // harmless when none was set, and both cases get the same TypeError. Unlike Network.seed, this
    // accepts NumPy's integers through __index__.
    PyObject *whole = PyBool_Check(seed.ptr()) ? nullptr : PyNumber_Index(seed.ptr());
    if (!whole) {
        PyErr_Clear();
        Raise(PyExc_TypeError, "a seed is a whole number, not " + std::string(py::str(py::type::of(seed).attr("__name__"))));
    }
    const py::object index = py::reinterpret_steal<py::object>(whole);
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if ((value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || value > kMaxNoiseSeed) {
        PyErr_Clear();
        Raise(PyExc_ValueError, "the seed is a whole number from 0 to " + std::to_string(kMaxNoiseSeed) + ", not "
                                    + std::string(py::repr(seed)));
    }
    return std::uint32_t(value);
}

// The assignments of a dict, in its order, converted as Network.set converts
// them; the values themselves are checked when they are set.
std::vector<BatchSetting> SettingsOf(const py::handle &values)
{
    if (!py::isinstance<py::dict>(values))
        Raise(PyExc_TypeError, "parameters are a dict of values by field name, not "
                                   + std::string(py::str(py::type::of(values).attr("__name__"))));
    // Order is kept because the settings are applied one after another and a changed request limit
    // resets the request plane. Only names and types are settled here, before any run starts.
    std::vector<BatchSetting> settings;
    for (const auto &[key, value] : py::reinterpret_borrow<py::dict>(values)) {
        const std::string name = py::str(key);
        BatchSetting setting;
        setting.info = FindParameter(name);
        if (!setting.info)
            Raise(PyExc_TypeError, "unknown parameter '" + name + "'");
        const bool number = py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)
                            || PyNumber_Check(value.ptr());
        // Text is kept as it is and parsed when it is set; numbers travel as a double in
        // setting.value.
        if (py::isinstance<py::str>(value)) {
            setting.text = value.cast<std::string>();
        } else if (py::isinstance<py::bool_>(value) || !number) {
            Raise(PyExc_TypeError, name + " needs a number or its text, not "
                                       + std::string(py::str(py::type::of(value).attr("__name__"))));
        } else if (setting.info->kind == ParameterKind::Integer && py::isinstance<py::int_>(value)) {
            const long long whole = PyLong_AsLongLong(value.ptr());
            if (whole == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                Raise(PyExc_ValueError, name + " needs a whole number from -2147483648 to 2147483647, not "
                                            + std::string(py::str(value)));
            }
            // Whole numbers beyond 32 bits but within 64 get through here and are left to the
            // check when the value is set. One beyond 64 bits has been refused above, because it
            // has no long long value to convert.
            setting.value = double(whole);
        } else {
            setting.value = py::float_(py::reinterpret_borrow<py::object>(value));
        }
        settings.push_back(std::move(setting));
    }
    return settings;
}

// The keyword arguments of Network.set_variation as a dict.
VariationSettings VariationOf(const py::handle &values)
{
    if (!py::isinstance<py::dict>(values))
        Raise(PyExc_TypeError, "a variation is a dict of set_variation's arguments, not "
                                   + std::string(py::str(py::type::of(values).attr("__name__"))));
    // Keys that the dict leaves out keep the defaults of VariationSettings. An unknown key is
    // refused, so a misspelt name cannot pass as a setting left at its default.
    VariationSettings settings;
    for (const auto &[key, value] : py::reinterpret_borrow<py::dict>(values)) {
        const std::string name = py::str(key);
        if (name == "vcsel_gain_sd")
            settings.vcsel_gain_sd = value.cast<double>();
        else if (name == "spot_sd")
            settings.spot_sd = value.cast<double>();
        else if (name == "detector_gain_sd")
            settings.detector_gain_sd = value.cast<double>();
        else if (name == "detector_offset_sd")
            settings.detector_offset_sd = value.cast<double>();
        else if (name == "noise_sd")
            settings.noise_sd = value.is_none() ? std::nullopt : std::optional<double>(value.cast<double>());
        else if (name == "seed") {
            // The same double test as for the noise seed, with the chip's own limit: the all-ones
            // value counts as a failure only if an error is set, and anything above kMaxChipSeed
            // is refused by comparison.
            const unsigned long long seed = PyLong_AsUnsignedLongLong(value.ptr());
            if ((seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || seed > kMaxChipSeed) {
                PyErr_Clear();
                Raise(PyExc_ValueError, "the chip seed is a whole number from 0 to " + std::to_string(kMaxChipSeed)
                                            + ", not " + std::string(py::repr(value)));
            }
            settings.seed = seed;
        } else {
            Raise(PyExc_TypeError, "unknown variation setting '" + name + "'");
        }
    }
    return settings;
}

// Index of a run's entry in `table`: consecutive runs that share one Python
// object (a sweep's runs of one combination) share one entry.
template <typename T, typename Convert>
std::size_t TableIndex(const py::handle &value, std::vector<T> &table, PyObject *&last, Convert &&convert)
{
    // Compares object identity, not contents: for runs given A, A, B, A the table gets three
    // entries and the indices are 0, 0, 1, 2. Only neighbours are shared. `last` is a bare
    // address, so the objects must stay alive during the loop, or a new object at an old address
    // would be taken for the earlier one.
    if (value.ptr() != last || table.empty()) {
        table.push_back(convert(value));
        last = value.ptr();
    }
    return table.size() - 1;
}

// The request planes of a sweep's random rule for these noise seeds, one
// (rows, cols) plane per seed.
py::array_t<double> RandomRequests(const py::dict &rule, const py::object &seeds, int rows, int cols)
{
    if (rows < 1 || cols < 1)
        Raise(PyExc_ValueError, "a plane needs at least one row and one column");
    RandomRequestRule drawn;
    // min and max must be present: a missing key raises KeyError from the lookup. The rule's seed
    // defaults to 0, and stages may be missing or None, which leaves the field at its default.
    drawn.low = py::cast<double>(rule["min"]);
    drawn.high = py::cast<double>(rule["max"]);
    drawn.seed = NoiseSeed(rule.contains("seed") ? py::handle(rule["seed"]) : py::handle(py::int_(0)));
    if (rule.contains("stages") && !rule["stages"].is_none()) {
        // Read as 64 bits and tested before narrowing, so a number beyond the range is refused
        // instead of wrapping to another stage count.
        const long long stages = py::cast<long long>(rule["stages"]);
        if (stages < 1 || stages > 2147483647LL)
            Raise(PyExc_ValueError, "stages is a whole number from 1 to 2147483647, not " + std::to_string(stages));
        drawn.stages = std::uint32_t(stages);
    }
    const py::list list(seeds);
    const std::size_t n = std::size_t(list.size());
    // All the seeds are converted before the result is allocated, so a bad one is reported before
    // any plane is drawn.
    std::vector<std::uint32_t> runSeeds(n);
    for (std::size_t k = 0; k < n; ++k)
        runSeeds[k] = NoiseSeed(list[k]);
    py::array_t<double> planes({py::ssize_t(n), py::ssize_t(rows), py::ssize_t(cols)});
    const std::size_t plane = std::size_t(rows) * std::size_t(cols);
    double *out = planes.mutable_data();
    // Run k writes its own stretch of the array: with 8 x 8 planes the runs start at values 0, 64,
    // 128 and so on. Each plane depends only on the rule and its own seed, not on its place in the
    // list.
    for (std::size_t k = 0; k < n; ++k)
        DrawRandomRequest(drawn, runSeeds[k], out + k * plane, plane);
    return planes;
}

// Works in three steps. With the GIL held, all Python arguments become a BatchSetup and one
// BatchRun per seed, so bad ones raise before anything runs. The runner then works without the GIL
// on plain C++ data. Last, the outcomes are copied into arrays and lists, entry k belonging to
// seed k. An arithmetic error in one run is reported in that run's entry, while a failure returned
// by the runner raises for the whole call.
py::dict RunMany(int rows, int cols, const py::object &seeds, const py::object &iterations, int maxIterations,
                 const py::object &parameters, const py::object &summation, const py::object &request,
                 bool triangle, const py::object &variation)
{
    if (rows < kMinNetworkSize || rows > kMaxToolNetworkSize || cols < kMinNetworkSize || cols > kMaxToolNetworkSize)
        Raise(PyExc_ValueError, "a network has " + std::to_string(kMinNetworkSize) + " to "
                                    + std::to_string(kMaxToolNetworkSize) + " rows and columns, not "
                                    + std::to_string(rows) + " x " + std::to_string(cols));
    const py::list seedList(seeds);
    const std::size_t n = std::size_t(seedList.size());
    BatchSetup setup;
    setup.rows = rows;
    setup.cols = cols;
    setup.triangle = triangle;
    // None leaves setup.iterations unset, which means running until converged. A count of 0 is a
    // proper value and differs from that.
    if (!iterations.is_none()) {
        const int count = iterations.cast<int>();
        if (count < 0)
            Raise(PyExc_ValueError, "iterations cannot be negative, not " + std::to_string(count));
        setup.iterations = count;
    }
    if (maxIterations < kMinIterationLimit || maxIterations > kMaxIterationLimit)
        Raise(PyExc_ValueError, "max_iterations is a whole number from " + std::to_string(kMinIterationLimit) + " to "
                                    + std::to_string(kMaxIterationLimit) + ", not " + std::to_string(maxIterations));
    setup.maxIterations = maxIterations;
    std::vector<BatchRun> runs(n);
    for (std::size_t k = 0; k < n; ++k)
        runs[k].seed = NoiseSeed(seedList[k]);

    const auto parameterList = RunList(parameters, n, "parameters");
    const auto summationList = RunList(summation, n, "summation");
    const auto variationList = RunList(variation, n, "variation");
    // The addresses of the objects converted last, one for each kind of argument. A sweep that
    // repeats the same object for many neighbouring runs converts it once.
    PyObject *lastSettings = nullptr, *lastVariation = nullptr, *lastSummation = nullptr;
    Summation mode = Summation::Ordered;
    // Stands in for parameters=None. Being one object for the whole loop, it gives all the runs
    // the same empty entry in the settings table.
    const py::dict noParameters;
    for (std::size_t k = 0; k < n; ++k) {
        const py::handle values = parameterList ? PerRun(*parameterList, true, k)
                                  : parameters.is_none() ? py::handle(noParameters) : py::handle(parameters);
        runs[k].settings = TableIndex(values, setup.settings, lastSettings, SettingsOf);
        const py::handle name = summationList ? PerRun(*summationList, true, k) : py::handle(summation);
        // Parsed again only when the object changes; otherwise the mode of the previous run is
        // carried on. The first run differs from the null start value, so its name is parsed in
        // any case.
        if (name.ptr() != lastSummation) {
            const auto parsed = py::isinstance<py::str>(name) ? ParseSummation(name.cast<std::string>()) : std::nullopt;
            if (!parsed)
                Raise(PyExc_ValueError, std::string("summation must be '") + SummationName(Summation::Ordered) + "' or '"
                                            + SummationName(Summation::Exact) + "', not " + std::string(py::repr(name)));
            mode = *parsed;
            lastSummation = name.ptr();
        }
        runs[k].summation = mode;
        const py::handle chip = variationList ? PerRun(*variationList, true, k) : py::handle(variation);
        // A run without variation keeps its field unset and leaves lastVariation as it was. For A,
        // None, A the third run therefore still shares the first one's entry.
        if (!chip.is_none())
            runs[k].variation = TableIndex(chip, setup.variations, lastVariation, VariationOf);
    }

    py::array_t<double, py::array::c_style | py::array::forcecast> planes;
    if (!request.is_none()) {
        // Gives a C-contiguous array of doubles, converting where needed, or an empty handle
        // without a Python error when that is impossible. `planes` is declared outside this block
        // because the runs keep pointers into its data until the runner has finished.
        planes = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(request);
        if (!planes)
            Raise(PyExc_TypeError, "request needs an array of numbers");
        // The number of dimensions tells the two forms apart, so there is no doubt even when the
        // number of seeds equals the number of rows.
        const bool one = planes.ndim() == 2 && planes.shape(0) == rows && planes.shape(1) == cols;
        const bool each = planes.ndim() == 3 && std::size_t(planes.shape(0)) == n && planes.shape(1) == rows
                          && planes.shape(2) == cols;
        if (!one && !each)
            Raise(PyExc_ValueError, "request needs the shape (" + std::to_string(rows) + ", " + std::to_string(cols)
                                        + ") or (" + std::to_string(n) + ", " + std::to_string(rows) + ", "
                                        + std::to_string(cols) + ")");
        const std::size_t plane = std::size_t(rows) * std::size_t(cols);
        // With one shared plane the offset is 0 for every run. With one plane per seed, run k
        // starts k * rows * cols values in: 128 for k = 2 in an 8 x 8 network.
        for (std::size_t k = 0; k < n; ++k)
            runs[k].request = planes.data() + (each ? k * plane : 0);
    }

    // Allocated before the GIL is released, since making an array needs it. The runner writes
    // through the raw pointer taken below.
    py::array_t<double> finalRequests({py::ssize_t(n), py::ssize_t(rows), py::ssize_t(cols)});
    std::vector<BatchOutcome> outcomes;
    std::optional<BatchFailure> failure;
    {
        double *out = finalRequests.mutable_data();
        py::gil_scoped_release release;
        // Each thread has its own runner, which stays alive between calls. Calls from several
        // Python threads can thus run side by side without sharing one runner's state.
        thread_local BatchRunner runner;
        failure = runner.Run(setup, runs, outcomes, out);
    }
    // Such a failure makes the whole call raise and return nothing. The outcomes are not read in
    // that case.
    if (failure) {
        switch (failure->kind) {
        case BatchFailure::Kind::Memory:
            Raise(PyExc_MemoryError, failure->message);
        case BatchFailure::Kind::Refused:
            PyErr_SetString(Exception("RefusedError").ptr(), failure->message.c_str());
            throw py::error_already_set();
        case BatchFailure::Kind::Value:
            Raise(PyExc_ValueError, failure->message);
        }
    }

    const py::ssize_t count = py::ssize_t(n);
    py::array_t<std::int64_t> iterationsOut{count}, winners{count};
    py::array_t<bool> converged{count}, permutation{count};
    py::array_t<double> requestSum{count};
    // Lists rather than arrays, because these entries are texts or may be None.
    py::list errors(n), outcome(n), answerIteration(n), assignment(n);
    for (std::size_t k = 0; k < n; ++k) {
        const BatchOutcome &o = outcomes[k];
        iterationsOut.mutable_data()[k] = o.iterations;
        converged.mutable_data()[k] = o.converged;
        // An empty error text marks a run that ended without one. After an error, the answer
        // fields get values that cannot pass for results: -1 winners, NaN for the request sum,
        // None for the others. The iteration count and converged flag are given in both cases.
        const bool ok = o.error.empty();
        winners.mutable_data()[k] = ok ? std::int64_t(o.winners) : -1;
        permutation.mutable_data()[k] = ok && o.permutation;
        requestSum.mutable_data()[k] = ok ? o.requestSum : std::numeric_limits<double>::quiet_NaN();
        errors[k] = py::str(o.error);
        outcome[k] = py::str(OutcomeName(o.outcome));
        answerIteration[k] = ok && o.answerIteration ? py::object(py::int_(*o.answerIteration)) : py::none();
        assignment[k] = ok ? py::object(py::str(o.assignment)) : py::none();
    }
    py::dict result;
    result["iterations"] = iterationsOut;
    result["converged"] = converged;
    result["error"] = errors;
    result["winners"] = winners;
    result["permutation"] = permutation;
    result["request_sum"] = requestSum;
    result["outcome"] = outcome;
    result["answer_iteration"] = answerIteration;
    result["assignment"] = assignment;
    result["request"] = finalRequests;
    return result;
}

} // namespace

// Runs once, when the module is first imported. It publishes the core's constants, the free
// functions, the two exception classes and the bound types. The types have to be registered before
// an object of theirs is handed to Python, which HistoryOf and Command rely on.
PYBIND11_MODULE(_nnsim, m)
{
    m.doc() = "The optoelectronic neural network model (nnsim's extension).";

    // The plane grid's colours, 0xRRGGBB: the ranged planes on "sequential",
    // the memory plane on "diverging".
    py::dict maps;
    maps["sequential"] = MapEntries(kViridis);
    maps["diverging"] = MapEntries(kCoolWarm);
    m.attr("COLOUR_MAPS") = maps;
    m.attr("ITERATION_LIMIT") = kIterationLimit;
    m.attr("MAX_ITERATION_LIMIT") = kMaxIterationLimit;
    // Taken from the core's own names, so the texts that Python compares with are the ones found
    // in RunResult.outcome and in run_many's results.
    m.attr("OUTCOMES") = py::make_tuple(OutcomeName(RunOutcome::Converged), OutcomeName(RunOutcome::Stuck),
                                        OutcomeName(RunOutcome::Moving), OutcomeName(RunOutcome::Error));
    m.attr("DEFAULT_SEED") = kDefaultSeed;

    // The core's limits and names, for the Python files that check sweeps
    // and read logs before any network exists.
    m.attr("MIN_SIZE") = kMinNetworkSize;
    m.attr("MAX_SIZE") = kMaxToolNetworkSize;
    m.attr("DEFAULT_SIZE") = kDefaultNetworkSize;
    m.attr("SEED_LIMIT") = kMaxNoiseSeed;
    m.attr("MAX_CHIP_SEED") = kMaxChipSeed;
    py::list parameterNames, integerParameters;
    // Derived from the parameter table, so a parameter added there appears in both collections
    // without a change here.
    for (const ParameterInfo &info : kParameters) {
        parameterNames.append(info.name);
        if (info.kind == ParameterKind::Integer)
            integerParameters.append(info.name);
    }
    m.attr("PARAMETER_NAMES") = py::tuple(parameterNames);
    m.attr("INTEGER_PARAMETERS") = py::frozenset(integerParameters);
    py::list summations;
    for (const Summation summation : kSummations)
        summations.append(SummationName(summation));
    // Fixed as a tuple once the list is complete, so that importing code cannot change the shared
    // value.
    m.attr("SUMMATIONS") = py::tuple(summations);
    m.attr("DEFAULT_SUMMATION") = SummationName(Summation::Ordered);
    py::list variationKeys;
    for (const char *name : kVariationNames)
        variationKeys.append(name);
    m.attr("VARIATION_KEYS") = py::tuple(variationKeys);

    m.def("winners", &WinnersOf, py::arg("output"), py::arg("op_MinV"), py::arg("op_MaxV"),
          "Boolean array of output's shape: True where the output lies nearer op_MaxV than op_MinV.");
    m.def("permutation", &PermutationOf, py::arg("won"),
          "True when no row and no column of the plane of winners holds more than one, and every row (rows <= "
          "cols) or every column (otherwise) holds one.");
    m.def("request_sum", &RequestSumOf, py::arg("request"), py::arg("won"),
          "The winners' request values added one by one in row-major order.");
    m.def("best_request_sum", &BestRequestSumOf, py::arg("request"),
          "The largest request sum of one neuron per row and column (one per row when rows <= cols, else per "
          "column), its values added in row-major order; None for a plane with a value that is not finite or "
          "whose path costs overflow.");
    m.def("best_assignment", &BestAssignmentOf, py::arg("request"),
          "The column of each row (-1 for none, when rows > cols) in the assignment best_request_sum adds; None "
          "as there.");
    m.def("assignment", &AssignmentOf, py::arg("won"),
          "For a permutation, the 1-based winning column of each row, space-separated (0 for a row without "
          "one); '' otherwise.");

    m.def(
        "read_request_file",
        [](const py::object &path, const py::object &rows, const py::object &cols) {
            return ReadRequest(PathArgument(path, "path"), WholeArgument(rows, "rows"), WholeArgument(cols, "cols"));
        },
        py::arg("path"), py::arg("rows"), py::arg("cols"),
          "The request plane in the file at path, read as nn-batch --request-file reads it for a rows x cols "
          "network: an array (rows, cols). A file that cannot be read, or is not such a plane, is a ValueError "
          "whose message names the file and the line.");

    m.def("random_requests", &RandomRequests, py::arg("rule"), py::arg("seeds"), py::arg("rows"), py::arg("cols"),
          R"(The request planes of a random rule (a dict of min, max, stages or None, seed) for these
noise seeds: one (rows, cols) plane per seed, drawn as NumPy's PCG64 generator seeded with
SeedSequence([rule seed, noise seed]) draws it, to the bit.)");
    m.def("run_many", &RunMany, py::arg("rows"), py::arg("cols"), py::arg("seeds"), py::kw_only(),
          py::arg("iterations") = py::none(), py::arg("max_iterations") = kIterationLimit,
          py::arg("parameters") = py::none(),
          py::arg("summation") = SummationName(Summation::Ordered), py::arg("request") = py::none(),
          py::arg("triangle") = false, py::arg("variation") = py::none(),
          R"(Runs one network per seed, all rows x cols, in one call; returns their results as arrays.

Each run is made as a new Network would be: parameters set in their order,
the request plane written, Test Triangle when triangle is true, the noise
seeded, device variation set, then iterate(iterations) or, without
iterations, run() until converged, each with max_iterations as its
network's max_iterations. parameters (a dict of values by field
name), summation ('ordered' or 'exact') and variation (a dict of
set_variation's arguments, or None) are given once for all runs or as a
list of one per seed; request is a (rows, cols) plane for all runs, one
plane per seed (seeds, rows, cols), or None for the plane the parameters
leave (every value rq_Min). Each run gives exactly the doubles, noise draws,
errors and iteration count of the same run on a Network of its own.

Returns a dict of arrays, one entry per seed: iterations, converged,
error (the text of an arithmetic error or of the parameter check's refusal,
'' when the run ended without one), winners (the outputs nearer op_MaxV
than op_MinV; -1 after an error), permutation, request_sum (the winners'
requests added in row-major order; NaN after an error), outcome
('converged', 'stuck', 'moving' or 'error'), answer_iteration and assignment
(as RunResult has them; None after an error) and request (the request plane
each run ended with). A refused setting or chip raises as
Network.set and set_variation do, and returns nothing.)");

    // Deriving from ValueError lets callers catch this refusal either by its own name or together
    // with the other bad values. The new reference is taken over by the object, and the module
    // attribute then keeps the class alive for Exception to find.
    py::object parameterError = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("nnsim.ParameterError",
                                  "The parameter check refused the network; the message says why.",
                                  PyExc_ValueError, nullptr));
    m.attr("ParameterError") = parameterError;
    // A RuntimeError, not a ValueError: the arguments were acceptable, but the network's state
    // does not allow the command.
    py::object refusedError = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("nnsim.RefusedError",
                                  "The command was refused as the program refuses it: it would pass the "
                                  "iteration limit, or Run on a converged network.",
                                  PyExc_RuntimeError, nullptr));
    m.attr("RefusedError") = refusedError;

    py::class_<History>(m, "History", "Per iteration of a command: its number, the output plane after it and "
                                      "the number of settled neurons; and the parameters it ran with.")
        .def_readonly("iterations", &History::iterations, "iteration numbers, shape (K,)")
        .def_readonly("outputs", &History::outputs, "output planes, shape (K, rows, cols)")
        .def_readonly("settled", &History::settled, "settled neurons per iteration, shape (K,)")
        .def_readonly("parameters", &History::parameters, "the 24 parameters, by field name")
        .def("__repr__", [](const History &h) {
            return "<nnsim.History of " + std::to_string(h.iterations.size()) + " iteration(s)>";
        });

    py::class_<RunResult>(m, "RunResult", "What iterate() or run() did.")
        .def_readonly("iterations", &RunResult::iterations, "iterations of the simulation so far")
        .def_readonly("converged", &RunResult::converged, "whether the network has converged")
        .def_readonly("ran", &RunResult::ran, "iterations this command ran")
        .def_readonly("history", &RunResult::history, "a History, when asked for; otherwise None")
        .def_readonly("outcome", &RunResult::outcome,
                      "how the command ended: 'converged'; 'stuck' when not converged and the output plane was "
                      "the same over its last 100 iterations; 'moving' otherwise (an arithmetic error raises "
                      "FloatingPointError instead)")
        .def_readonly("winners", &RunResult::winners, "the number of winners after the command")
        .def_readonly("permutation", &RunResult::permutation, "whether the winners form a permutation")
        .def_readonly("request_sum", &RunResult::requestSum,
                      "the winners' request values added one by one in row-major order")
        .def_readonly("answer_iteration", &RunResult::answerIteration,
                      "the first iteration of the command (or the iteration it started from) from which the "
                      "winners never changed again; None when there are no winners")
        .def_readonly("assignment", &RunResult::assignment,
                      "for a permutation, the 1-based winning column of each row, space-separated (0 for a row "
                      "without one); '' otherwise")
        .def("__repr__", [](const RunResult &r) {
            return "<nnsim.RunResult iterations=" + std::to_string(r.iterations)
                   + " converged=" + (r.converged ? "True" : "False") + ">";
        });

    py::class_<Network> network(m, "Network", R"(A network as the program has it after start-up.

Network(rows=8, cols=8, summation="ordered", max_iterations=2000): the
default parameters, outputs at op_MinV, inputs at ip_MinV, memories 0, every
request at rq_Min, the noise seeded with 1. Sizes outside 2..4096 raise
ValueError.)");
    network
        .def(py::init([](const py::object &rows, const py::object &cols, const py::object &summation,
                         const py::object &maxIterations) {
                 // Sizes and mode are converted here so that a wrong type names its argument.
                 // max_iterations is passed on as the Python object, because SetMaxIterations
                 // makes its own test and gives the range in one message.
                 return std::make_unique<Network>(WholeArgument(rows, "rows"), WholeArgument(cols, "cols"),
                                                  TextArgument(summation, "summation"), maxIterations);
             }),
             py::arg("rows") = kDefaultNetworkSize, py::arg("cols") = kDefaultNetworkSize,
             py::arg("summation") = SummationName(Summation::Ordered), py::arg("max_iterations") = kIterationLimit)
        .def_property("max_iterations", &Network::MaxIterations, &Network::SetMaxIterations,
                      "the most iterations the network runs in all, 1 to 10,000,000 (default 2000, the window "
                      "program's limit); kept by reset()")
        .def_property("summation", &Network::SummationText,
                      [](Network &n, const py::object &name) { n.SetSummationText(TextArgument(name, "summation")); },
                      "how each detector adds up its partners' spots: 'ordered' (one by one in a fixed order, "
                      "as the window program does) or 'exact' (the exact sum, rounded once)")
        .def_property_readonly("rows", &Network::Rows, "the number of rows, 2 to 4096")
        .def_property_readonly("cols", &Network::Cols, "the number of columns, 2 to 4096")
        .def_property_readonly("iteration", &Network::Iteration, "iterations of the simulation so far")
        .def_property_readonly("converged", &Network::Converged,
                               "whether every neuron has settled in an iteration after nn_MinIter")
        .def_property_readonly("log_open", &Network::LogOpen, "whether a log file is open")
        .def_property("threads", &Network::Threads, &Network::SetThreads,
                      "threads of an iteration of a large network: 2, or 1 to keep the network on the "
                      "thread that runs it (sweeps); the same results either way. Starts at 1 when the "
                      "environment variable NN_THREADS is 1.")
        .def("set", &Network::SetMany,
             "Sets parameters by field name, set(nn_Beta=0.05, op_Res=10), in order; all or none (a "
             "refused value changes nothing)")
        .def("parameters", &Network::Parameters, "The 24 parameters as a dict, by field name.")
        .def_property("request",
                      [](py::object self) { return Network::PlaneView(self, &NetworkRecord::ReqPlane, true); },
                      &Network::SetRequest,
                      "the request plane, shape (rows, cols), writable: writes reach the network")
        .def_property_readonly(
            "output", [](py::object self) { return Network::PlaneView(self, &NetworkRecord::OutPlane, false); },
            "the output plane in volts after the DAC, read-only")
        .def_property_readonly(
            "input", [](py::object self) { return Network::PlaneView(self, &NetworkRecord::InPlane, false); },
            "the input plane in volts after the ADC, read-only")
        .def_property_readonly(
            "memory", [](py::object self) { return Network::PlaneView(self, &NetworkRecord::MemPlane, false); },
            "the memory plane, read-only")
        .def(
            "seed",
            [](Network &n, const py::object &seed) {
                // The argument is taken as a general object, so this test decides the error text.
                // After it, the object is known to be an int and can be borrowed as one without a
                // conversion.
                if (py::isinstance<py::bool_>(seed) || !py::isinstance<py::int_>(seed))
                    RaiseArgumentType("seed", "a whole number (int)", seed);
                n.Seed(py::reinterpret_borrow<py::int_>(seed));
            },
            py::arg("seed"), "Seeds the noise (0 to 4294967295), as nn-batch --seed.")
        .def("triangle", &Network::Triangle,
             "Test Triangle: request (1, 1) into every neuron on and below the diagonal.")
        .def("reset", &Network::Reset,
             "Reset Network: iteration 0, outputs, inputs and memories to their start; the request plane is "
             "kept; the log file is closed.")
        .def("check", &Network::Check, "None when the parameters may be iterated, else the refusal's message.")
        .def(
            "iterate",
            [](Network &n, const py::object &count, const py::object &history, const py::object &every) {
                // false selects the fixed count. The number may be negative or clamped at this
                // point; the command itself refuses a bad count.
                return n.Command(false, WholeArgument(count, "n"), FlagArgument(history, "history"),
                                 WholeArgument(every, "history_every"));
            },
            py::arg("n") = 1, py::kw_only(), py::arg("history") = false, py::arg("history_every") = 1,
            "Runs exactly n iterations (as Iterate Once n times). Returns a RunResult; with history=True its "
            "history holds the iterations whose number is a multiple of history_every, and the last. A history "
            "that would not fit in the memory available raises MemoryError before anything runs.")
        .def(
            "run",
            [](Network &n, const py::object &history, const py::object &every) {
                // true selects running until converged, and the count of 0 is then not used.
                return n.Command(true, 0, FlagArgument(history, "history"), WholeArgument(every, "history_every"));
            },
            py::kw_only(), py::arg("history") = false, py::arg("history_every") = 1,
            "Runs until converged, at most max_iterations iterations in all. Returns a RunResult; history and "
            "history_every as for iterate.")
        .def(
            "open_log",
            [](Network &network, const py::object &path) { network.OpenLog(PathArgument(path, "path").string()); },
            py::arg("path"),
             "Starts a log file at path: header and request line now, one line per iteration after. An "
             "existing file is never overwritten (FileExistsError).")
        .def("close_log", &Network::CloseLog, "Closes the log file, if one is open.")
        .def(
            "load_parameters",
            [](Network &network, const py::object &path) { network.LoadParameters(PathArgument(path, "path")); },
            py::arg("path"),
            "Applies a parameter file as nn-batch --parameters reads it: its parameters (all or none), then "
            "its summation mode, max_iterations and [variation] table where it has them. A malformed file or a "
            "refused value is a ValueError naming the line, and changes nothing.")
        .def(
            "save_parameters",
            [](const Network &network, const py::object &path) { network.SaveParameters(PathArgument(path, "path")); },
            py::arg("path"),
            "Writes the 24 parameters with every digit, and the summation mode, max_iterations and device "
            "variation where they differ from the defaults, as a new parameter file (never overwriting one: "
            "FileExistsError).")
        .def(
            "set_variation",
            [](Network &n, const py::object &vcsel, const py::object &spot, const py::object &gain,
               const py::object &offset, const py::object &noise, const py::object &seed) {
                // None has to stay distinct from 0.0: it leaves the optional empty, which keeps
                // the uniform noise, while 0.0 asks for Gaussian noise with that standard
                // deviation.
                std::optional<double> noiseSd;
                if (!noise.is_none())
                    noiseSd = RealArgument(noise, "noise_sd");
                if (py::isinstance<py::bool_>(seed) || !py::isinstance<py::int_>(seed))
                    RaiseArgumentType("seed", "a whole number (int)", seed);
                n.SetVariation(RealArgument(vcsel, "vcsel_gain_sd"), RealArgument(spot, "spot_sd"),
                               RealArgument(gain, "detector_gain_sd"), RealArgument(offset, "detector_offset_sd"),
                               noiseSd, py::reinterpret_borrow<py::int_>(seed));
            },
            py::arg("vcsel_gain_sd") = 0.0, py::arg("spot_sd") = 0.0,
             py::arg("detector_gain_sd") = 0.0, py::arg("detector_offset_sd") = 0.0,
             py::arg("noise_sd") = py::none(), py::arg("seed") = 1,
             "Draws a chip: VCSEL, spot and detector gains from normal distributions of mean 1 and these "
             "standard deviations (redrawn while negative), detector offsets in volts of mean 0, and Gaussian "
             "input noise of noise_sd volts in place of the uniform noise. The same seed gives the same chip "
             "on every machine. set_variation() with no arguments turns variation off. A log opened with "
             "variation on gets its settings in LOG.variation.toml.")
        .def_property_readonly("variation", &Network::Variation,
                               "the settings of set_variation as a dict, or None while variation is off")
        .def_property_readonly(
            "vcsel_gain", [](const Network &n) { return n.Factors(&Chip::vcsel_gain, 1.0, false); },
            "each neuron's VCSEL gain, shape (rows, cols), read-only")
        .def_property_readonly(
            "detector_gain", [](const Network &n) { return n.Factors(&Chip::detector_gain, 1.0, false); },
            "each neuron's detector gain, shape (rows, cols), read-only")
        .def_property_readonly(
            "detector_offset", [](const Network &n) { return n.Factors(&Chip::detector_offset, 0.0, false); },
            "each neuron's detector offset in volts, shape (rows, cols), read-only")
        .def_property_readonly(
            "spot_efficiency", [](const Network &n) { return n.Factors(&Chip::spot_efficiency, 1.0, true); },
            "each spot's efficiency, shape (rows, cols, rows + cols - 2), read-only: for neuron (i, j) its "
            "spots on the other neurons of column j from the top row down, then on the other neurons of row i "
            "from the left")
        .def("__repr__", [](const Network &n) {
            return "<nnsim.Network " + std::to_string(n.Rows()) + " x " + std::to_string(n.Cols())
                   + ", iteration " + std::to_string(n.Iteration()) + (n.Converged() ? ", converged>" : ">");
        });

    // Makes one Python attribute for each parameter, all going through Get and Set. The lambdas
    // capture `info` by reference, which is valid for the life of the program because it names an
    // element of the global kParameters and not a loop copy.
    for (const ParameterInfo &info : kParameters) {
        // The documentation text is a temporary string that lives until the end of this statement;
        // pybind11 makes its own copy of it while defining the property.
        network.def_property(
            info.name, [&info](const Network &n) { return n.Get(info); },
            [&info](Network &n, const py::handle &value) { n.Set(info, value); },
            (std::string(info.kind == ParameterKind::Integer ? "integer parameter: " : "parameter: ") + info.label)
                .c_str());
    }
}
