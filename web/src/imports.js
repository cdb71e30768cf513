// SPDX-License-Identifier: MIT
// The functions qvweb.cpp imports from JavaScript: reads of the archive's source and the output
// sink, both kept per source key by web/quorvane.js on the module object.
mergeInto(LibraryManager.library, {
    qvweb_read: function (key, offset, pointer, count) {
        // A source that cannot be read (a file removed or changed meanwhile) is a read error for
        // the library, not an exception through its frames.
        try {
            const bytes = Module['readers'].get(key).read(offset, count);
            HEAPU8.set(bytes, pointer);
            return bytes.length;
        } catch (error) {
            return -1;
        }
    },
    // Returns 0 to go on, 1 when the output could not be taken (memory ran out, say): the error
    // is kept for web/quorvane.js to throw once the library has returned.
    qvweb_sink: function (key, pointer, size) {
        try {
            Module['sinks'].get(key).onSlice(pointer, size);
            return 0;
        } catch (error) {
            Module['sinkError'] = error;
            return 1;
        }
    },
    qvweb_progress: function (key, produced) {
        const onProgress = Module['sinks'].get(key).onProgress;
        if (onProgress) onProgress(produced);
    },
});
