// A program that links WebKitGTK and exits at once: the start-up price that
// a second launch avoids by handing over before the backend is loaded.
#include <webkit2/webkit2.h>

int main() { return webkit_get_major_version() > 0 ? 0 : 1; }
