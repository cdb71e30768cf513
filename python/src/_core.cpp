// SPDX-License-Identifier: MIT
// quorvane._core: libquorvane's C API as the Python package's low-level module.
//
// Everything about the format comes from the library; this file only moves bytes and errors
// between it and Python. The package's public classes (quorvane/__init__.py) are built on it.
//
// Threads: every call that decodes, encodes or reads a file runs with the GIL released, under the
// object's own mutex (the library allows one thread at a time per object). A callback into a
// Python file object takes the GIL back for the call. The mutex is always taken after the GIL is
// released, and a callback takes the GIL while holding the mutex; a thread waiting for the mutex
// holds no GIL, so the two never wait for each other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quorvane/quorvane.h"

namespace py = pybind11;

namespace {

// A failed library call: turned into quorvane.Error (or one of its subclasses), or into the
// OSError that errno names when a file could not be opened.
struct LibraryError : std::exception {
    qv_error code;
    std::string detail;
    int os_error = 0;
    py::object filename;
    LibraryError(qv_error c, std::string d) : code(c), detail(std::move(d)) {}
    const char* what() const noexcept override { return qv_error_message(code); }
};

[[noreturn]] void Fail(qv_error code, const char* detail) {
    throw LibraryError(code, detail != nullptr ? detail : "");
}

// A Python exception raised inside a callback, kept until the library call returns and then
// raised in its place.
class PendingError {
  public:
    // With the GIL held, inside a callback.
    void Keep() {
        if (value_) return;  // the first one wins
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        value_ = py::reinterpret_steal<py::object>(value);
    }
    // With the GIL held, after the call: raises the kept exception, if any.
    void Raise() {
        if (!value_) return;
        py::object value = std::move(value_);
        value_ = py::object();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
        throw py::error_already_set();
    }

  private:
    py::object value_;
};

// A read-only view of a Python buffer, held for as long as the library may read it.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    explicit HeldBuffer(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
        held = true;
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
    const void* data() const { return view.buf; }
    size_t size() const { return static_cast<size_t>(view.len); }
};

// Reads through a binary Python file object: seek, then readinto, with the GIL.
struct FileReader {
    py::object file;
    PendingError* pending;
    // Streams of one archive read at once: a seek and the reads after it are one step. Taken
    // before the GIL (the file's own read may let the GIL go in between).
    std::mutex mutex;

    static int64_t ReadAt(void* user, uint64_t offset, void* buffer, size_t count) {
        auto* self = static_cast<FileReader*>(user);
        std::lock_guard<std::mutex> hold(self->mutex);
        py::gil_scoped_acquire gil;
        try {
            self->file.attr("seek")(offset);
            size_t done = 0;
            while (done < count) {
                py::memoryview into = py::memoryview::from_memory(
                    static_cast<char*>(buffer) + done, static_cast<py::ssize_t>(count - done));
                py::object got = self->file.attr("readinto")(into);
                into.attr("release")();  // the library's buffer is not the file's to keep
                if (got.is_none()) {     // a non-blocking file with nothing to give now
                    PyErr_SetString(PyExc_BlockingIOError, "the file has no bytes to give now");
                    throw py::error_already_set();
                }
                auto n = got.cast<size_t>();
                if (n == 0) break;
                done += n;
            }
            return static_cast<int64_t>(done);
        } catch (py::error_already_set& e) {
            e.restore();
            self->pending->Keep();
            return -1;
        }
    }
    static void Close(void* user) {
        py::gil_scoped_acquire gil;
        delete static_cast<FileReader*>(user);
    }
};

// Reads a file descriptor with pread (no GIL needed).
struct FdReader {
    int fd;
    static int64_t ReadAt(void* user, uint64_t offset, void* buffer, size_t count) {
        const int fd = static_cast<FdReader*>(user)->fd;
        size_t done = 0;
        while (done < count) {
            const ssize_t n = pread(fd, static_cast<char*>(buffer) + done, count - done,
                                    static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return static_cast<int64_t>(done);
    }
};

// The options of an open, with `detail` receiving what the library says of a failed one.
struct OpenDetail {
    char text[512] = "";
};
qv_open_options OpenOptions(int64_t offset, uint32_t codepage, OpenDetail& detail) {
    qv_open_options o;
    qv_open_options_init(&o);
    o.offset = offset;
    o.codepage = codepage;
    o.detail = detail.text;
    o.detail_size = sizeof detail.text;
    return o;
}

py::tuple MemberTuple(const qv_member& m) {
    return py::make_tuple(
        py::bytes(m.name, m.name_size),
        py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            m.name_utf8, static_cast<py::ssize_t>(m.name_utf8_size), "surrogateescape")),
        m.flags, m.dos_datetime, m.original_size, m.packed_size, m.header_offset, m.data_offset,
        m.status);
}

py::tuple WrittenTuple(const qv_written_member& w) {
    return py::make_tuple(w.index, w.flags, w.original_size, w.packed_size, w.header_offset,
                          w.data_offset, w.status);
}

// The library's archive object and what its source needs kept alive, shared by an Archive and
// the streams of its members: it is closed when the last of them lets it go, which happens with
// the GIL held (a held buffer is released then).
struct Handle {
    qv_archive* archive = nullptr;
    // The archive's calls take it alone, one at a time; member streams share it.
    std::shared_mutex mutex;
    std::shared_ptr<HeldBuffer> buffer;
    PendingError pending;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (archive == nullptr) return;
        py::gil_scoped_release nogil;
        qv_archive_close(archive);  // a FileReader's close takes the GIL for itself
    }

    // Runs `call` on the archive without the GIL and under the mutex; raises what a callback
    // raised, else the error `call` returns with the archive's detail.
    template <typename Call>
    void Locked(Call call) {
        qv_error e = QV_OK;
        std::string detail;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> hold(mutex);
            e = call(archive);
            if (e != QV_OK) detail = qv_archive_error_detail(archive);
        }
        pending.Raise();
        if (e == QV_ERR_ARGUMENT) throw py::index_error("no such member");
        if (e != QV_OK) Fail(e, detail.c_str());
    }
};

class Archive {
  public:
    // The file at `path` (bytes, as the file system has it).
    static std::unique_ptr<Archive> OpenPath(const py::bytes& path, int64_t offset,
                                             uint32_t codepage) {
        auto self = std::make_unique<Archive>();
        const std::string p = path;
        OpenDetail detail;
        const qv_open_options o = OpenOptions(offset, codepage, detail);
        qv_error e;
        int os_error;
        {
            py::gil_scoped_release nogil;
            errno = 0;
            e = qv_open_path(p.c_str(), &o, &self->handle_->archive);
            os_error = errno;
        }
        if (e != QV_OK) {
            LibraryError error(e, detail.text);
            if (e == QV_ERR_OPEN && os_error != 0) {
                error.os_error = os_error;
                error.filename = py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeFSDefaultAndSize(p.data(), static_cast<py::ssize_t>(p.size())));
            }
            throw error;
        }
        return self;
    }

    // The bytes of a buffer object, which stays held (and so unchanged in size) while open.
    static std::unique_ptr<Archive> OpenMemory(const py::object& data, int64_t offset,
                                               uint32_t codepage) {
        return OpenShared(std::make_shared<HeldBuffer>(data), offset, codepage);
    }

    static std::unique_ptr<Archive> OpenShared(std::shared_ptr<HeldBuffer> buffer, int64_t offset,
                                               uint32_t codepage) {
        auto self = std::make_unique<Archive>();
        Handle& h = *self->handle_;
        h.buffer = std::move(buffer);
        OpenDetail detail;
        const qv_open_options o = OpenOptions(offset, codepage, detail);
        qv_error e;
        {
            py::gil_scoped_release nogil;
            e = qv_open_memory(h.buffer->data(), h.buffer->size(), &o, &h.archive);
        }
        if (e != QV_OK) Fail(e, detail.text);
        return self;
    }

    // A seekable binary file object of `size` bytes, read with seek and readinto.
    static std::unique_ptr<Archive> OpenFile(const py::object& file, uint64_t size, int64_t offset,
                                             uint32_t codepage) {
        auto self = std::make_unique<Archive>();
        qv_reader reader{};
        auto* source = new FileReader;
        source->file = file;
        source->pending = &self->handle_->pending;
        reader.user = source;
        reader.read_at = FileReader::ReadAt;
        reader.close = FileReader::Close;
        reader.size = size;
        OpenDetail detail;
        const qv_open_options o = OpenOptions(offset, codepage, detail);
        qv_error e;
        {
            py::gil_scoped_release nogil;
            e = qv_open_reader(&reader, &o, &self->handle_->archive);  // closes it on failure
        }
        self->handle_->pending.Raise();
        if (e != QV_OK) Fail(e, detail.text);
        return self;
    }

    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive() { Close(); }

    // Lets the library's object go: it closes now, or when the last stream of a member ends.
    void Close() { std::shared_ptr<Handle> h = std::move(handle_); }

    bool closed() const { return handle_ == nullptr; }

    // (archive_offset, source_size, stop_offset, trailing_bytes, member_count, setup_index,
    //  scan_end, scan_end_message)
    py::tuple Info() {
        qv_archive_info info{};
        Locked([&](qv_archive* a) { return qv_archive_get_info(a, &info); });
        return py::make_tuple(info.archive_offset, info.source_size, info.stop_offset,
                              info.trailing_bytes, info.member_count, info.setup_index,
                              static_cast<int>(info.scan_end), qv_scan_end_message(info.scan_end));
    }

    // (raw_name, name, flags, dos_datetime, original_size, packed_size, header_offset,
    //  data_offset, status) of every member, in archive order.
    py::list Members() {
        std::vector<qv_member> members;
        Locked([&](qv_archive* a) {
            const size_t count = qv_archive_member_count(a);
            members.resize(count);
            for (size_t i = 0; i < count; ++i) {
                const qv_error e = qv_archive_member(a, i, &members[i]);
                if (e != QV_OK) return e;
            }
            return QV_OK;
        });
        py::list out;  // the names stay valid until the archive is closed, which needs the GIL
        for (const qv_member& m : members) out.append(MemberTuple(m));
        return out;
    }

    // The index of the first member whose whole name is `name` (UTF-8; either separator, case
    // ignored), or None.
    std::optional<size_t> FindUtf8(const std::string& name) {
        size_t index = 0;
        qv_error found = QV_OK;
        Locked([&](qv_archive* a) {
            found = qv_archive_find_utf8(a, name.c_str(), &index);
            return found == QV_ERR_NOT_FOUND ? QV_OK : found;
        });
        if (found != QV_OK) return std::nullopt;
        return index;
    }

    // The kind of member `index`'s program, in the library's words ("win32", "dos", "none", ...).
    std::string Program(size_t index) {
        qv_program_kind kind = QV_PROGRAM_NONE;
        Locked([&](qv_archive* a) { return qv_member_program(a, index, &kind); });
        return qv_program_kind_name(kind);
    }

    // The member's bytes, decoded into a new bytes object.
    py::bytes Read(size_t index) {
        qv_member m{};
        Locked([&](qv_archive* a) { return qv_archive_member(a, index, &m); });
        const size_t capacity = m.original_size > 0 ? static_cast<size_t>(m.original_size) : 0;
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(capacity));
        if (raw == nullptr) throw py::error_already_set();
        char* into = PyBytes_AS_STRING(raw);
        size_t size = 0;
        try {
            Locked([&](qv_archive* a) {
                return qv_extract_to_memory(a, index, into, capacity, &size, nullptr);
            });
        } catch (...) {
            Py_DECREF(raw);
            throw;
        }
        if (size != capacity && _PyBytes_Resize(&raw, static_cast<py::ssize_t>(size)) != 0)
            throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(raw);
    }

    // Decodes the member through a Python callable that receives each block's output as a
    // memoryview (valid only during the call); GIL released between the calls.
    void Extract(size_t index, const py::object& write) {
        struct Sink {
            const py::object* write;
            PendingError* pending;
            static int Write(void* user, const void* data, size_t size) {
                auto* self = static_cast<Sink*>(user);
                py::gil_scoped_acquire gil;
                try {
                    py::memoryview view = py::memoryview::from_memory(
                        const_cast<void*>(data), static_cast<py::ssize_t>(size),
                        /*readonly=*/true);
                    (*self->write)(view);
                    view.attr("release")();
                    return 0;
                } catch (py::error_already_set& e) {
                    e.restore();
                    self->pending->Keep();
                    return 1;
                }
            }
        } state{&write, &handle_->pending};
        qv_sink sink{&state, Sink::Write, nullptr};
        Locked([&](qv_archive* a) { return qv_extract(a, index, &sink, nullptr); });
    }

    // (error code, detail) of a check of the member: (0, "") when it is sound.
    py::tuple Check(size_t index) {
        qv_error result = QV_OK;
        std::string detail;
        Locked([&](qv_archive* a) {
            result = qv_check(a, index, nullptr);
            if (result != QV_OK) detail = qv_archive_error_detail(a);
            return result == QV_ERR_ARGUMENT || result == QV_ERR_NO_MEMORY ? result : QV_OK;
        });
        return py::make_tuple(static_cast<int>(result), detail);
    }

    // Extracts members into the folder `dir` through the library's safe folder extraction.
    // Returns (result, detail, [(index, path, error, detail), ...] in the order the members
    // were done, errno when the folder itself could not be used or made, else 0).
    py::tuple ExtractToDir(const py::bytes& dir, const std::optional<std::vector<size_t>>& members,
                           bool overwrite, bool flat, bool keep_times) {
        const std::string d = dir;
        struct Done {
            size_t index;
            std::string path;
            qv_error error;
            std::string detail;
        };
        struct State {
            qv_archive* archive = nullptr;
            std::vector<Done> done;
            static int OnDone(void* user, size_t index, const char* path, qv_error result) {
                auto* self = static_cast<State*>(user);
                self->done.push_back(
                    {index, path != nullptr ? path : "", result,
                     result != QV_OK ? qv_archive_error_detail(self->archive) : ""});
                return 0;
            }
        } state;
        qv_dir_options o;
        qv_dir_options_init(&o);
        o.overwrite = overwrite ? QV_OVERWRITE_ALWAYS : QV_OVERWRITE_NEVER;
        o.flat = flat ? 1 : 0;
        o.keep_times = keep_times ? 1 : 0;
        if (members) {
            o.members = members->data();
            o.member_count = members->size();
        }
        o.done = State::OnDone;
        o.user = &state;
        qv_error result = QV_OK;
        std::string detail;
        int os_error = 0;
        Locked([&](qv_archive* a) {
            state.archive = a;
            errno = 0;
            result = qv_extract_to_dir(a, d.c_str(), &o, nullptr);
            if (result == QV_ERR_OPEN && state.done.empty()) os_error = errno;
            if (result != QV_OK) detail = qv_archive_error_detail(a);
            return QV_OK;
        });
        py::list done;
        for (const Done& x : state.done)
            done.append(
                py::make_tuple(x.index, py::bytes(x.path), static_cast<int>(x.error), x.detail));
        return py::make_tuple(static_cast<int>(result), detail, done, os_error);
    }

  private:
    // Runs `call` on the open archive without the GIL and under the archive's mutex; raises
    // what a callback raised, else the error `call` returns with the archive's detail.
    // The handle, kept for the call (a Close meanwhile lets it go only after the call).
    std::shared_ptr<Handle> Open() const {
        if (handle_ == nullptr) throw py::value_error("I/O operation on a closed archive");
        return handle_;
    }

    template <typename Call>
    void Locked(Call call) {
        Open()->Locked(call);
    }

    std::shared_ptr<Handle> handle_ = std::make_shared<Handle>();

    friend class MemberStream;
};

// One member's bytes, pulled from the library a piece at a time (qv_member_read): no thread,
// one block held at most. The stream keeps the archive's handle: it reads on after the Archive is
// closed. Streams of one archive read at once (a shared lock); the archive's own calls wait for
// them (an exclusive one).
class MemberStream {
  public:
    MemberStream(Archive& archive, size_t index) : handle_(archive.Open()) {
        qv_member_stream* opened = nullptr;
        handle_->Locked([&](qv_archive* a) { return qv_member_open(a, index, &opened); });
        stream_ = opened;
    }
    MemberStream(const MemberStream&) = delete;
    MemberStream& operator=(const MemberStream&) = delete;
    ~MemberStream() { Close(); }

    // Decodes up to len(buffer) bytes into the writable buffer; 0 at the end of the member.
    size_t ReadInto(const py::buffer& into) {
        if (stream_ == nullptr) throw py::value_error("I/O operation on a closed stream");
        py::buffer_info out = into.request(/*writable=*/true);
        const auto capacity = static_cast<size_t>(out.size * out.itemsize);
        size_t got = 0;
        qv_error e;
        std::string detail;
        {
            py::gil_scoped_release nogil;
            std::shared_lock<std::shared_mutex> hold(handle_->mutex);
            e = qv_member_read(stream_, out.ptr, capacity, &got);
            if (e != QV_OK) detail = qv_member_error_detail(stream_);
        }
        handle_->pending.Raise();
        if (e != QV_OK) Fail(e, detail.c_str());
        return got;
    }

    void Close() {
        if (stream_ == nullptr) return;
        {
            py::gil_scoped_release nogil;
            std::shared_lock<std::shared_mutex> hold(handle_->mutex);
            qv_member_close(stream_);
        }
        stream_ = nullptr;
        handle_.reset();  // the archive closes here when it was closed before
    }

  private:
    std::shared_ptr<Handle> handle_;
    qv_member_stream* stream_ = nullptr;
};

// Writes to a binary Python file object: write (all of it), and write_at through seek when the
// file can seek.
struct FileOutput {
    py::object file;
    uint64_t base;  // the file's position when the writer started
    PendingError* pending;

    static int WriteAll(FileOutput* self, const void* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            py::memoryview view = py::memoryview::from_memory(
                const_cast<char*>(static_cast<const char*>(data)) + done,
                static_cast<py::ssize_t>(size - done),
                /*readonly=*/true);
            py::object n = self->file.attr("write")(view);
            view.attr("release")();
            if (n.is_none()) return 1;  // a non-blocking file that took nothing
            const auto wrote = n.cast<size_t>();
            if (wrote == 0) return 1;
            done += wrote;
        }
        return 0;
    }
    static int Write(void* user, const void* data, size_t size) {
        auto* self = static_cast<FileOutput*>(user);
        py::gil_scoped_acquire gil;
        try {
            return WriteAll(self, data, size);
        } catch (py::error_already_set& e) {
            e.restore();
            self->pending->Keep();
            return 1;
        }
    }
    static int WriteAt(void* user, uint64_t offset, const void* data, size_t size) {
        auto* self = static_cast<FileOutput*>(user);
        py::gil_scoped_acquire gil;
        try {
            py::object end = self->file.attr("tell")();
            self->file.attr("seek")(self->base + offset);
            const int status = WriteAll(self, data, size);
            self->file.attr("seek")(end);
            return status;
        } catch (py::error_already_set& e) {
            e.restore();
            self->pending->Keep();
            return 1;
        }
    }
};

class Writer {
  public:
    // Writes to the file descriptor `fd` (which stays the caller's), or, with fd -1, to `file`.
    Writer(int fd, const py::object& file, bool seekable, bool installer,
           const std::optional<py::bytes>& front, uint32_t codepage) {
        qv_writer_options o;
        qv_writer_options_init(&o);
        o.kind = installer ? QV_KIND_INSTALLER : QV_KIND_ARCHIVE;
        o.codepage = codepage;
        std::string stub;
        if (front) {
            stub = *front;
            o.stub = stub.data();
            o.stub_size = stub.size();
        }
        qv_error e;
        if (fd >= 0) {
            py::gil_scoped_release nogil;
            e = qv_writer_create_fd(fd, &o, &writer_);
        } else {
            output_ = std::make_unique<FileOutput>(
                FileOutput{file, seekable ? file.attr("tell")().cast<uint64_t>() : 0, &pending_});
            qv_output out{output_.get(), FileOutput::Write,
                          seekable ? FileOutput::WriteAt : nullptr};
            e = qv_writer_create(&out, &o, &writer_);
        }
        if (e != QV_OK) Fail(e, writer_ != nullptr ? qv_writer_error_detail(writer_) : "");
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { Free(); }

    void Free() {
        if (writer_ == nullptr) return;
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> hold(mutex_);
        qv_writer_free(writer_);
        writer_ = nullptr;
    }

    py::tuple AddMemory(const py::bytes& name, bool raw, uint32_t dos_datetime, int level,
                        const py::object& data) {
        const std::string n = name;
        const qv_member_spec spec = Spec(n, raw, dos_datetime, level);
        HeldBuffer buffer(data);
        qv_written_member written{};
        Run([&](qv_writer* w) {
            return qv_writer_add_memory(w, &spec, buffer.data(), buffer.size(), &written);
        });
        return WrittenTuple(written);
    }

    // A member from `size` bytes of the file descriptor `fd`, read with pread from byte 0.
    py::tuple AddFd(const py::bytes& name, bool raw, uint32_t dos_datetime, int level, int fd,
                    uint64_t size) {
        const std::string n = name;
        const qv_member_spec spec = Spec(n, raw, dos_datetime, level);
        FdReader source{fd};
        qv_reader reader{&source, FdReader::ReadAt, nullptr, size};
        qv_written_member written{};
        Run([&](qv_writer* w) { return qv_writer_add_reader(w, &spec, &reader, &written); });
        return WrittenTuple(written);
    }

    void Begin(const py::bytes& name, bool raw, uint32_t dos_datetime, int level) {
        const std::string n = name;
        const qv_member_spec spec = Spec(n, raw, dos_datetime, level);
        Run([&](qv_writer* w) { return qv_writer_begin(w, &spec); });
    }

    void Write(const py::object& data) {
        HeldBuffer buffer(data);
        Run([&](qv_writer* w) { return qv_writer_write(w, buffer.data(), buffer.size()); });
    }

    py::tuple End() {
        qv_written_member written{};
        Run([&](qv_writer* w) { return qv_writer_end(w, &written); });
        return WrittenTuple(written);
    }

    // (member_count, size, setup_index, unreachable, first_unreachable)
    py::tuple Finish() {
        qv_writer_report r{};
        Run([&](qv_writer* w) { return qv_writer_finish(w, &r); });
        return py::make_tuple(r.member_count, r.size, r.setup_index, r.unreachable,
                              r.first_unreachable);
    }

  private:
    static qv_member_spec Spec(const std::string& name, bool raw, uint32_t dos_datetime,
                               int level) {
        qv_member_spec spec;
        qv_member_spec_init(&spec);
        spec.name = name.data();
        spec.name_size = name.size();
        spec.name_encoding = raw ? QV_NAME_RAW : QV_NAME_UTF8;
        spec.dos_datetime = dos_datetime;
        spec.level = level;
        return spec;
    }

    // Runs one writer call without the GIL; raises what a callback raised, else the library's
    // error with the writer's detail.
    template <typename Call>
    void Run(Call call) {
        if (writer_ == nullptr) throw py::value_error("the writer is closed");
        qv_error e;
        std::string detail;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> hold(mutex_);
            e = call(writer_);
            if (e != QV_OK) detail = qv_writer_error_detail(writer_);
        }
        pending_.Raise();
        if (e != QV_OK) Fail(e, detail.c_str());
    }

    qv_writer* writer_ = nullptr;
    std::mutex mutex_;
    std::unique_ptr<FileOutput> output_;
    PendingError pending_;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "libquorvane's C API for the quorvane package (use the package, not this module)";

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibraryError& e) {
            if (e.os_error != 0) {
                errno = e.os_error;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, e.filename.ptr());
                return;
            }
            py::object error = py::module_::import("quorvane._errors")
                                   .attr("error_for")(static_cast<int>(e.code), e.detail);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });

    m.def("version", [] { return std::string(qv_version()); });
    m.def("error_message",
          [](int code) { return std::string(qv_error_message(static_cast<qv_error>(code))); });
    m.def("codepage_supported", [](uint32_t cp) { return qv_codepage_supported(cp) != 0; });
    m.def("codepage_from_name", [](const std::string& name) -> std::optional<uint32_t> {
        uint32_t codepage = 0;
        if (qv_codepage_from_name(name.c_str(), &codepage) != QV_OK) return std::nullopt;
        return codepage;
    });
    m.def("unix_to_dos", [](int64_t seconds, bool local) {
        uint32_t dos = 0;
        const qv_status s = qv_unix_to_dos(seconds, local ? 1 : 0, &dos);
        if (s != QV_OK) Fail(s, "no DOS date and time for that moment");
        return dos;
    });
    m.def("split_dos_datetime", [](uint32_t dos) {
        const qv_datetime t = qv_split_dos_datetime(dos);
        return py::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
    });
    m.def("match_name", [](const py::bytes& pattern, const py::bytes& name) {
        const std::string p = pattern, n = name;
        return qv_match_name(p.c_str(), n.data(), n.size()) != 0;
    });

    m.attr("OFFSET_AUTO") = QV_OFFSET_AUTO;
#ifdef QV_OFFSET_SEARCH
    m.attr("OFFSET_SEARCH") = QV_OFFSET_SEARCH;
#endif
    m.attr("INSTALLER_OFFSET") = QV_INSTALLER_OFFSET;
    m.attr("CODEPAGE_DEFAULT") = QV_CODEPAGE_DEFAULT;
    m.attr("LEVEL_STORE") = QV_LEVEL_STORE;
    m.attr("LEVEL_DEFAULT") = QV_LEVEL_DEFAULT;
    m.attr("LEVEL_MAX") = QV_LEVEL_MAX;
    m.attr("FLAG_COMPRESSED") = QV_FLAG_COMPRESSED;
    m.attr("MEMBER_LAUNCHER_SEES") = QV_MEMBER_LAUNCHER_SEES;
    m.attr("MEMBER_LAUNCHER_PICKS") = QV_MEMBER_LAUNCHER_PICKS;
    m.attr("MEMBER_LAUNCHER_REACHES") = QV_MEMBER_LAUNCHER_REACHES;
    m.attr("MEMBER_SAFE_NAME") = QV_MEMBER_SAFE_NAME;
    m.attr("SETUP_NAME") = QV_SETUP_NAME;
    py::dict errors;
#define QV_ERROR_NAME(name) errors[#name] = static_cast<int>(QV_ERR_##name)
    QV_ERROR_NAME(ARGUMENT);
    QV_ERROR_NAME(NO_MEMORY);
    QV_ERROR_NAME(UNSUPPORTED);
    QV_ERROR_NAME(STATE);
    QV_ERROR_NAME(STOPPED);
    QV_ERROR_NAME(NOT_FOUND);
    QV_ERROR_NAME(OPEN);
    QV_ERROR_NAME(READ);
    QV_ERROR_NAME(WRITE);
    QV_ERROR_NAME(EXISTS);
    QV_ERROR_NAME(NOT_ARCHIVE);
    QV_ERROR_NAME(TRUNCATED);
    QV_ERROR_NAME(NEGATIVE_SIZE);
    QV_ERROR_NAME(UNSAFE_NAME);
    QV_ERROR_NAME(NAME);
    QV_ERROR_NAME(TOO_LARGE);
    QV_ERROR_NAME(UNREACHABLE);
    QV_ERROR_NAME(NOT_SEEKABLE);
#undef QV_ERROR_NAME
    m.attr("ERRORS") = errors;

    py::class_<Archive>(m, "Archive")
        .def_static("open_path", &Archive::OpenPath, py::arg("path"), py::arg("offset"),
                    py::arg("codepage"))
        .def_static("open_memory", &Archive::OpenMemory, py::arg("data"), py::arg("offset"),
                    py::arg("codepage"))
        .def_static("open_file", &Archive::OpenFile, py::arg("file"), py::arg("size"),
                    py::arg("offset"), py::arg("codepage"))
        .def("close", &Archive::Close)
        .def_property_readonly("closed", &Archive::closed)
        .def("info", &Archive::Info)
        .def("members", &Archive::Members)
        .def("find_utf8", &Archive::FindUtf8, py::arg("name"))
        .def("program", &Archive::Program, py::arg("index"))
        .def("read", &Archive::Read, py::arg("index"))
        .def("extract", &Archive::Extract, py::arg("index"), py::arg("write"))
        .def("check", &Archive::Check, py::arg("index"))
        .def("extract_to_dir", &Archive::ExtractToDir, py::arg("dir"), py::arg("members"),
             py::arg("overwrite"), py::arg("flat"), py::arg("keep_times"));

    py::class_<MemberStream>(m, "MemberStream")
        .def(py::init<Archive&, size_t>(), py::arg("archive"), py::arg("index"))
        .def("readinto", &MemberStream::ReadInto, py::arg("buffer"))
        .def("close", &MemberStream::Close);

    py::class_<Writer>(m, "Writer")
        .def(py::init<int, const py::object&, bool, bool, const std::optional<py::bytes>&,
                      uint32_t>(),
             py::arg("fd"), py::arg("file"), py::arg("seekable"), py::arg("installer"),
             py::arg("front"), py::arg("codepage"))
        .def("free", &Writer::Free)
        .def("add_memory", &Writer::AddMemory)
        .def("add_fd", &Writer::AddFd)
        .def("begin", &Writer::Begin)
        .def("write", &Writer::Write)
        .def("end", &Writer::End)
        .def("finish", &Writer::Finish);
}
