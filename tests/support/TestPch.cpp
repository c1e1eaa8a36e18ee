// Compiled only for the test files' shared precompiled header.
