#include "src/lib/startup.hpp"

int main() { korvo::run(); }
