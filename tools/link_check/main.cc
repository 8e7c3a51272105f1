// Linked with the whole of one layer library and only what that library
// names, so a layer that uses something it does not declare fails to link.
int main() { return 0; }
