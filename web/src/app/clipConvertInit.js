// The entry module of the hidden clip-converter page (clip-convert.html); blank until the clipper
// is built.
import { markStarted } from '../core/pageStart.js';

markStarted('clipper');
