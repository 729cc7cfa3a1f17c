// The test binaries are linked from object libraries; an executable needs one source.
