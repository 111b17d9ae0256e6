#!/usr/bin/python3
"""Times Python's difflib on the inputs of meeting_bench, for comparison with its figures.

Processor time, as the benchmark's CPU column, so a busy machine skews neither. The program counts
every element however frequent, which is difflib with autojunk=False; the default is shown too.
"""
import difflib
import time
import timeit

VOCABULARY = ["ми", "плануємо", "запуск", "у", "березні", "наступного", "року", "я", "згоден", "так", "але",
              "треба", "ще", "раз", "перевірити", "цифри", "для", "клієнта", "добре", "дякую"]


def speech_words(count, edited):
    state, words = 1, []
    for k in range(count):
        state = (state * 1103515245 + 12345) % 2**32
        words.append("оке" if edited and k % 10 == 9 else VOCABULARY[(state >> 16) % 20])
    return words


def speech_line(characters, edited):
    line = ""
    for word in speech_words(characters, edited):
        if len(line) >= characters:
            break
        line += (" " if line else "") + word
    return line[:characters]


def report(name, a, b):
    for autojunk in (False, True):
        matcher = lambda: difflib.SequenceMatcher(None, a, b, autojunk=autojunk)
        timer = timeit.Timer(lambda: matcher().ratio(), timer=time.process_time)
        runs, seconds = timer.autorange()
        best = min(timer.repeat(repeat=3, number=runs)) / runs
        print(f"{name:<20} autojunk={autojunk!s:<5} {best * 1e6:12.1f} us  ratio {matcher().ratio():.6f}")


for characters in (200, 1000, 5000):
    report(f"lines/{characters}", speech_line(characters, False), speech_line(characters, True))
report("word lists/60", speech_words(60, False), speech_words(60, True))
