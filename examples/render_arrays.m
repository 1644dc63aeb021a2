% The ID map of a mesh held in matrices, from GNU Octave (or MATLAB, with
% the MEX function built by its mex). Run from the repository after building:
%
%   octave-cli --eval "addpath([pwd '/build/matlab']); run('examples/render_arrays.m')"
%
% (with an installed facetrix: addpath('PREFIX/lib/facetrix/octave')).

% A 4 x 3 grid of quads at depth 5 to 6, tilted: vertex (i, j) is row
% 5 * j + i + 1; each quad's corners run counter-clockwise on screen.
[i, j] = meshgrid(0:4, 0:3);
i = i'; j = j';
V = [i(:) - 2, j(:) - 1.5, 5 + 0.25 * j(:)];
F = zeros(0, 4);
for b = 0:2
  for a = 0:3
    F(end + 1, :) = 1 + [5 * b + a, 5 * (b + 1) + a, 5 * (b + 1) + a + 1, 5 * b + a + 1];
  end
end
E = [1 5; 16 20];  % along the top and bottom rows
P = [20 0 31.5 0; 0 20 23.5 0; 0 0 1 0];
ids = facetrix_render(V, F, P, [64 48], 'Edges', E);
nf = rows(F); ne = rows(E);
% ID i is face F(i, :), nf + j is edge E(j, :), nf + ne + k is vertex V(k, :).
faces_seen = unique(ids(ids >= 1 & ids <= nf))'
edge_pixels = nnz(ids > nf & ids <= nf + ne)
vertex_pixels = nnz(ids > nf + ne)

% Mixed polygons as a cell array: a triangle and a pentagon.
% With a second output, the depth of what each pixel shows (single, NaN on
% the background).
[ids, depth] = facetrix_render(V, {[1 6 2], [7 12 13 14 8]}, P, [64 48], 'PointSize', 3);
printf('%d x %d %s, largest ID %d\n', rows(ids), columns(ids), class(ids), max(ids(:)));
printf('depth %.2f to %.2f\n', min(depth(:)), max(depth(:)));
