// Stands for a header of the device core.
