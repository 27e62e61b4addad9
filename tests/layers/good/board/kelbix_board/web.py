import json

from flask import Flask

from kelbix_board import store


def app():
    import sqlite3  # the standard library is always allowed
    return Flask(__name__), json, sqlite3, store
