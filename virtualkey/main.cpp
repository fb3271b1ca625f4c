int main() { return 0; }  // replaced by the virtual key program
