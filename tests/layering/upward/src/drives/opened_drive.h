// Stands for a header of the drive layer.
