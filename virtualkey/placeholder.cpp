// placeholder for the virtual key library
