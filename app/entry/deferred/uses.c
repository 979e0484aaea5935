/* A stand-in that links, in the usual way, the libraries the launcher loads on first use and
   calls every function it calls in them (symbols.def). The package's dependencies on those
   libraries are read off it with dpkg-shlibdeps, which takes the lowest version of each library
   that defines all of these functions: the launcher itself names none of them. */
#define DEFERRED_LIBRARY(index, soname)
#define DEFERRED_FUNCTION(index, library, name) extern void name(void);
#include "symbols.def"
#undef DEFERRED_FUNCTION

#define DEFERRED_FUNCTION(index, library, name) name,
void (*const quarnelith_deferred_uses[])(void) = {
#include "symbols.def"
};

int main(void) { return quarnelith_deferred_uses[0] == 0; }
