import json

from flask import Flask


def app():
    if json:
        import requests
    return Flask(__name__), requests
