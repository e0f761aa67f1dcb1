// Process entry: everything happens in run().
#include "app/run.hpp"

int main(int argc, char** argv) { return korvanest::app::run(argc, argv); }
