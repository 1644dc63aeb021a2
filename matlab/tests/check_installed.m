% Run by the install and package tests: the installed facetrix_render,
% found in the folder MEX_DIR, draws the example triangle (written by the
% test as WORK/tri.ply and WORK/tri.txt) exactly as the installed
% facetrix-render's MAT-file WORK/tri.mat has it, depth map included.
mexdir = getenv('MEX_DIR');
addpath(mexdir);
found = which('facetrix_render');
if ~strncmp(found, mexdir, numel(mexdir))
  error('check_installed: facetrix_render is %s, not in %s', found, mexdir);
end
V = [0 0 5; 1 0 5; 0 1 5];
P = [10 0 0 0; 0 10 0 0; 0 0 1 0];
[ids, depth] = facetrix_render(V, [1 3 2], P, [4 3], 'Edges', [1 2]);
loaded = load(fullfile(getenv('WORK'), 'tri.mat'));
if ~isequal(ids, loaded.result) || ~isequaln(depth, loaded.depth)
  error('check_installed: the installed MEX function draws other maps than facetrix-render');
end
disp('octave ok');
