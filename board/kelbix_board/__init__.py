"""Kelbix score board: a score enters only with its replay, and counts only as re-run here."""
