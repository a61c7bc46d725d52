// The program of each link check (cmake/QvFolders.cmake): it never runs; its
// link pulls in every object of one library, whose undefined symbols must all
// come from the libraries it declares.
int main() { return 0; }
