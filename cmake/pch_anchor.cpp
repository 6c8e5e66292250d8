// The target that owns a precompiled header; every other target reuses it.
