// The precompiled headers are built with this unit; it has nothing of its own.
