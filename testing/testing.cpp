// Home of the test-only helpers; each helper lives in a file of its own beside this one.
namespace quarnelith::testing {}
