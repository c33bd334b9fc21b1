"""Finished products: their conversions and the processing report."""
