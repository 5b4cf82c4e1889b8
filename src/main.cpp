#include "quillmar.h"

int main(int argc, char** argv) { return quillmar::quillmar_main(argc, argv); }
