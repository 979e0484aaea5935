// The version of a self-update test program, given by its build (QUARNELITH_SELF_UPDATE_VERSION):
// the only object in which the older and the newer program differ.
const char* self_update_probe_version() { return QUARNELITH_SELF_UPDATE_VERSION; }
